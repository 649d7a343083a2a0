#include "internal/selfupdate/urls.h"

#include "internal/base/strings.h"

namespace kelvrin::selfupdate {

bool ParseAnyURL(std::string_view text, cliutil::URLParts* out) {
  *out = cliutil::URLParts();
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  size_t colon = text.find(':');
  size_t stop = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    return cliutil::ParseURL(text, out);
  }
  // Relative reference: path, query and fragment only.
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out->fragment = std::string(rest.substr(hash + 1));
    out->has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->query = std::string(rest.substr(q + 1));
    out->has_query = true;
    rest = rest.substr(0, q);
  }
  out->path = std::string(rest);
  return true;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string input(in);
  std::string output;
  while (!input.empty()) {
    if (input.rfind("../", 0) == 0) {
      input.erase(0, 3);
    } else if (input.rfind("./", 0) == 0) {
      input.erase(0, 2);
    } else if (input.rfind("/./", 0) == 0) {
      input.replace(0, 3, "/");
    } else if (input == "/.") {
      input = "/";
    } else if (input.rfind("/../", 0) == 0 || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      size_t start = input[0] == '/' ? 1 : 0;
      size_t next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      output.append(input, 0, next);
      input.erase(0, next);
    }
  }
  return output;
}

std::string ResolveURL(std::string_view base_text, std::string_view ref_text) {
  cliutil::URLParts base;
  if (!cliutil::ParseURL(base_text, &base)) return std::string(ref_text);
  size_t colon = ref_text.find(':');
  size_t stop = ref_text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    cliutil::URLParts r;
    if (!cliutil::ParseURL(ref_text, &r)) return std::string(ref_text);
    std::string out = r.scheme + "://" + (r.has_userinfo ? r.userinfo + "@" : "") + r.host +
                      RemoveDotSegments(r.path);
    if (r.has_query) out += "?" + r.query;
    if (r.has_fragment) out += "#" + r.fragment;
    return out;
  }
  std::string authority = base.host;
  std::string path;
  std::string query;
  bool has_query = false;
  cliutil::URLParts ref;
  std::string_view rest = ref_text;
  if (rest.substr(0, 2) == "//") {
    // Network-path reference: a new authority under the base's scheme.
    std::string full = base.scheme + ":" + std::string(rest);
    if (!cliutil::ParseURL(full, &ref)) return full;
    authority = (ref.has_userinfo ? ref.userinfo + "@" : "") + ref.host;
    path = RemoveDotSegments(ref.path);
    query = ref.query;
    has_query = ref.has_query;
  } else {
    ParseAnyURL(rest, &ref);
    if (ref.path.empty()) {
      path = base.path;
      query = ref.has_query ? ref.query : base.query;
      has_query = ref.has_query || base.has_query;
    } else {
      if (ref.path[0] == '/') {
        path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          size_t slash = base.path.rfind('/');
          merged = base.path.substr(0, slash + 1) + ref.path;
        }
        path = RemoveDotSegments(merged);
      }
      query = ref.query;
      has_query = ref.has_query;
    }
    if (base.has_userinfo) authority = base.userinfo + "@" + authority;
  }
  std::string out = base.scheme + "://" + authority + path;
  if (has_query) out += "?" + query;
  if (ref.has_fragment) out += "#" + ref.fragment;
  return out;
}

bool sameAutoUpdateReleaseOrigin(std::string_view text, const cliutil::URLParts& origin) {
  cliutil::URLParts u;
  if (!cliutil::ParseURL(text, &u)) return false;
  if (u.scheme.empty() || origin.scheme.empty()) return false;
  return strings::EqualFold(u.scheme, origin.scheme) && strings::EqualFold(u.host, origin.host);
}

}  // namespace kelvrin::selfupdate
