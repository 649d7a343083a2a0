// URLs: the one reader of URL text, the loopback test of a host, and the
// reading of a query's name=value pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvrin::cliutil {

// The parts of "scheme://[userinfo@]host[:port]/path?query#fragment", each
// as written (escapes kept) but the scheme, which is lower-cased.
struct URLParts {
  std::string scheme;  // "" for a relative reference
  bool has_authority = false;  // "//" stood before the host
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;      // with port, brackets kept: "[::1]:8080"
  std::string hostname;  // port and brackets removed
  std::string port;
  std::string path;      // as written (escaped form)
  std::string query;     // without '?'
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
};

// Splits an absolute URL (a scheme, then ":"). False when the text cannot be
// read as one: no scheme, an ASCII control character anywhere, a "%" in the
// path or fragment not followed by two hexadecimal digits, a host with a
// character a host name may not hold, an unclosed "[", or a port that is not
// all digits. The query is not checked: its reader decides.
bool ParseURL(std::string_view url, URLParts* out);

// The same for a URL reference, which may also be relative ("//host/p",
// "/p", "p?q"; scheme then ""). A relative reference whose first path
// segment holds a ":" cannot be read.
bool ParseURLReference(std::string_view text, URLParts* out);

// The reference resolved against an absolute base (RFC 3986 section 5.2):
// the target's parts, its path without "." and ".." segments.
URLParts ResolveReference(const URLParts& base, const URLParts& ref);

// RFC 3986 remove_dot_segments.
std::string RemoveDotSegments(std::string_view path);

// The text of the parts: scheme, "//" and the authority when there is one,
// path, "?" and query, "#" and fragment.
std::string FormatURL(const URLParts& u);

// Whether a host name (port removed; brackets allowed) names this machine:
// "localhost" in any case, or an IP address literal in 127.0.0.0/8, ::1 or
// ::ffff:127.0.0.0/104. Text that is not an address ("127.0.0.300",
// "127.1") is not loopback.
bool IsLoopbackHost(std::string_view host);

// One query component with its escapes decoded ("+" is a space); nothing
// on a "%" without two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view in);

struct QueryPair {
  std::string name;
  std::string value;
};
// The "&"-separated name=value pairs of a query (without "?"), in order,
// decoded; a pair without "=" has an empty value and empty pairs are
// skipped. A pair that cannot be read (a bad escape, or a ";", which some
// servers take as a separator too) is left out, and *refused (when given)
// is set to true.
std::vector<QueryPair> ParseQuery(std::string_view query, bool* refused = nullptr);

}  // namespace kelvrin::cliutil
