/*
 * Splits a URL into scheme, userinfo flag, host, hostname, port, path, query and fragment while
 * keeping each part's text as written; only the scheme is lower-cased. It refuses ASCII control
 * characters, malformed percent escapes in the path or fragment, bad host characters, an unclosed
 * IPv6 bracket and non-digit ports. Parsing peels parts off one string_view in a fixed order:
 * fragment, scheme, query, then "//" authority, leaving the path. queryUnescape decodes a single
 * query component, turning "+" into a space.
 */
#include "internal/toolkit/callback_urlparse.h"

namespace kelvrin::cli {

namespace {

// Accepts either case of hexadecimal digit, as percent escapes may be written "%2f" or "%2F".
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after isHex has accepted c, so the final branch may assume 'A'..'F'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Each "%" must be followed by two hex digits: for "a%4" the "%" sits at index 1 and 1 + 2 >= 3,
// so the string is refused. The loop skips the two digits so that "%25" is not read as a new
// escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host name (or the inside of an IPv6 literal) may hold.
bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':':
      return true;
    default:
      return false;
  }
}

// An empty view returns true.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The output is reset first, so a false result never leaves parts from an earlier call in *out.
bool parseCallbackURL(std::string_view url, callbackURLParts* out) {
  *out = callbackURLParts{};
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url;
  // The fragment is cut off before the query is looked for, so a "?" inside the fragment never
  // starts a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out->has_fragment = true;
    out->fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validEscapes(out->fragment)) return false;
  }

  // A scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      // ASCII upper-case letters are lowered by adding 32; other characters are copied unchanged.
      for (char s : rest.substr(0, i)) out->scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s + 32 : s);
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is everything after the first remaining "?", kept raw for the caller.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->has_query = true;
    out->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Only a "//" introduces an authority; its end is the first "/", or the end of the text when
  // there is none, in which case the path is empty.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out->has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    out->host = std::string(authority);
    std::string_view name = authority;
    // For a bracketed IPv6 literal the brackets are dropped from hostname but kept in host.
    // "[::1]:3000" gives hostname "::1" and port "3000"; anything after "]" other than ":" and
    // digits is refused.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      name = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':' || !allDigits(after.substr(1))) return false;
        out->port = std::string(after.substr(1));
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      if (!allDigits(authority.substr(colon + 1))) return false;
      out->port = std::string(authority.substr(colon + 1));
    }
    for (char c : name) {
      if (!hostChar(c)) return false;
    }
    out->hostname = std::string(name);
  } else if (out->scheme.empty()) {
    // A relative reference whose first segment holds a colon cannot be read.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  out->path = std::string(rest);
  return validEscapes(out->path);
}

// Decodes one component: "a+b%26c" becomes "a b&c", and "%C3" becomes the byte 0xC3 (12 * 16 + 3).
// Bytes are not checked for valid UTF-8.
bool queryUnescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      if (!isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
      *out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

}  // namespace kelvrin::cli
