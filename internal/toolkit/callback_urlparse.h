// The URL reading shared by the callback helpers: strict enough to refuse
// what a standard URL parser refuses (control characters, bad escapes, bad
// host characters or ports) while keeping every part as written, since the
// callback signature covers the exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace kelvrin::cli {

struct callbackURLParts {
  std::string scheme;  // lower-cased; "" when the text has none
  bool has_userinfo = false;
  std::string host;      // as written, with port and brackets
  std::string hostname;  // without port and brackets
  std::string port;
  std::string path;        // as written
  bool has_query = false;  // a "?" stood in the text
  std::string query;       // after the first "?", before "#"
  bool has_fragment = false;
  std::string fragment;
};

// Splits `url` into its parts. False when it cannot be read as a URL: an
// ASCII control character anywhere, a "%" not followed by two hexadecimal
// digits, a scheme that is empty before ":", a host with characters a host
// may not hold, an unclosed "[", or a port that is not all digits.
bool parseCallbackURL(std::string_view url, callbackURLParts* out);

// Percent-decodes one query component ("+" is a space). False on a "%"
// without two hexadecimal digits.
bool queryUnescape(std::string_view in, std::string* out);

}  // namespace kelvrin::cli
