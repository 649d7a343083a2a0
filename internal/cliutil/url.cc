/*
 * Reads URL text into URLParts in one pass (Parse) that cuts off the fragment, then the scheme,
 * then the query, then an authority up to the first "/", leaving the rest as the path. ParseURL
 * and ParseURLReference differ only in whether a scheme is required. ResolveReference combines two
 * parsed results and cleans the path with RemoveDotSegments, and FormatURL writes parts back out
 * as text. IsLoopbackHost, QueryUnescape and ParseQuery work on a host or query taken from those
 * parts.
 */
#include "internal/cliutil/url.h"

#include <arpa/inet.h>

#include "internal/base/strings.h"

namespace kelvrin::cliutil {
namespace {

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // A "%" needs two more bytes: the "%4" at the end of "c%4" fails here before any digit is
    // read, while "%41" as the last three bytes passes.
    if (i + 2 >= s.size()) return false;
    if (strings::HexDigitValue(s[i + 1]) < 0 || strings::HexDigitValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Characters a host name may hold (sub-delimiters and unreserved, and any
// byte of an internationalised name).
bool HostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fills the host fields from the authority (userinfo removed).
bool ReadHost(std::string_view authority, URLParts* out) {
  // host keeps the port and any brackets exactly as written; only hostname and port are split out
  // below.
  out->host = std::string(authority);
  std::string_view name = authority;
  // In a bracketed literal a port may follow only the closing "]": "[::1]x" fails, and "[::1" with
  // no "]" fails.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      out->port = std::string(after.substr(1));
    }
    // An IPv6 literal: its colons, and a zone written as "%25...".
    for (char c : name) {
      if (!HostChar(c) && c != ':' && c != '%') return false;
    }
    if (!ValidEscapes(name)) return false;
  } else {
    // Outside brackets the last ":" starts the port, so "a:b:80" leaves the name "a:b", whose
    // colon then fails the character check.
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      out->port = std::string(authority.substr(colon + 1));
    }
    for (char c : name) {
      if (!HostChar(c)) return false;
    }
  }
  out->hostname = std::string(name);
  // An empty port, as in "x.example:", passes, because AllDigits is true for empty text.
  return AllDigits(out->port);
}

// *out is reset first, so a failed parse leaves only fields filled before the failure, never
// values from an earlier call.
bool Parse(std::string_view url, bool absolute, URLParts* out) {
  *out = URLParts{};
  // Every byte below 0x20 and DEL is refused anywhere, the query included, although the query's
  // escapes are never checked.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url;
  // The fragment is cut at the first "#" before anything else, so a "?" or "//" after it belongs
  // to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out->has_fragment = true;
    out->fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(out->fragment)) return false;
  }

  // A scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    // Only a ":" after at least one scheme character makes a scheme; ":x" or "1http:" leaves the
    // scheme empty and rest whole.
    if (c == ':' && i > 0) {
      out->scheme = strings::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (absolute && out->scheme.empty()) return false;

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->has_query = true;
    out->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    out->has_authority = true;
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the userinfo, so an "@" inside the userinfo stays there.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out->has_userinfo = true;
      out->userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!ReadHost(authority, out)) return false;
  } else if (out->scheme.empty()) {
    // A first segment with a colon would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  out->path = std::string(rest);
  return ValidEscapes(out->path);
}

}  // namespace

bool ParseURL(std::string_view url, URLParts* out) { return Parse(url, true, out); }

bool ParseURLReference(std::string_view text, URLParts* out) { return Parse(text, false, out); }

// A reference with its own scheme or authority is taken whole, borrowing only the base's scheme
// when it has none; otherwise the result starts from the base, takes the reference's fragment
// always, and its query and path as far as it gives them.
URLParts ResolveReference(const URLParts& base, const URLParts& ref) {
  URLParts t;
  if (!ref.scheme.empty() || ref.has_authority) {
    t = ref;
    if (t.scheme.empty()) t.scheme = base.scheme;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t = base;
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  if (ref.path.empty()) {
    if (ref.has_query) {
      t.query = ref.query;
      t.has_query = true;
    }
    return t;
  }
  t.query = ref.query;
  t.has_query = ref.has_query;
  if (ref.path.starts_with('/')) {
    t.path = RemoveDotSegments(ref.path);
  } else if (base.has_authority && base.path.empty()) {
    t.path = RemoveDotSegments("/" + ref.path);
  } else {
    // The reference replaces the base's last segment: base "/b/c/d;p" keeps "/b/c/", so "g" gives
    // "/b/c/g"; a base path with no "/" keeps nothing.
    size_t slash = base.path.rfind('/');
    std::string merged = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
    t.path = RemoveDotSegments(merged + ref.path);
  }
  return t;
}

// Moves segments from input to output one at a time; a "/.." removes the last output segment with
// its "/". Example "/a/b/../c": output "/a", then "/a/b", then input "/c" with output back to
// "/a", giving "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string input(in);
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.replace(0, 3, "/");
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      size_t slash = output.rfind('/');
      // With no "/" in output the whole output is erased, so climbing past the root stops there:
      // "/b/c/../../../g" ends as "/g".
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // A plain segment moves with its leading "/", up to but not including the next "/".
      size_t start = input[0] == '/' ? 1 : 0;
      size_t next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      output.append(input, 0, next);
      input.erase(0, next);
    }
  }
  return output;
}

// Writes host, not hostname and port, so changing hostname or port alone does not change the text.
std::string FormatURL(const URLParts& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority) {
    out += "//";
    if (u.has_userinfo) out += u.userinfo + "@";
    out += u.host;
  }
  out += u.path;
  if (u.has_query) out += "?" + u.query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  // Brackets are removed only as a pair; "[::1" stays as it is and fails both address reads.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (strings::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  // inet_pton reads only the full four-part dotted form, so "127.1" is no address; then the top
  // octet decides, as for 127.255.0.9.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // In a v4-mapped address the IPv4 part is bytes 12 to 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string> QueryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // "a%" and "%4" lack two bytes after the "%" and give nothing.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = strings::HexDigitValue(in[i + 1]), lo = strings::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Each pair is cut at the first "&", then at its first "=", so "x=a=b" gives name "x" and value
// "a=b".
std::vector<QueryPair> ParseQuery(std::string_view query, bool* refused) {
  std::vector<QueryPair> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> name, value;
    // A ";" anywhere in the pair leaves name and value empty, so the whole pair is left out and
    // counted as refused.
    if (pair.find(';') == std::string_view::npos) {
      name = QueryUnescape(pair.substr(0, eq));
      value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (!name || !value) {
      if (refused != nullptr) *refused = true;
      continue;
    }
    out.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

}  // namespace kelvrin::cliutil
