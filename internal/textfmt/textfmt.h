// Text forms that the programs fix byte for byte: quoting, the generic text
// of values, durations, plain numbers, query and path escaping, HTTP reason
// phrases, timestamps, and edit distance.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::textfmt {

// "%q": the text in double quotes with backslash escapes (\", \\, \n, \t,
// \r, \a, \b, \f, \v, \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for
// non-printable runes); printable UTF-8 is kept as is.
std::string Quote(std::string_view text);

// A double-quoted JavaScript string literal that evaluates to the text
// (invalid UTF-8 bytes read as U+FFFD) and is safe inside an inline
// <script>: "<" is written as \u003c and U+2028/U+2029 as \u2028/\u2029,
// so no value can close the script or break the line. Other escapes follow
// Quote, in forms JavaScript reads the same way (\x07 for \a, \u{...} for
// characters past U+FFFF).
std::string QuoteJS(std::string_view text);

// "%v" of a decoded JSON value: strings bare, null as <nil>, true/false,
// numbers (integers too, as the value is read as a double) as GenericDouble,
// number-text values likewise when their double is the same number and as
// their own digits when it is not, objects as map[k:v k2:v2] in key order,
// lists as [a b], nested values in the same form (walked without recursion).
std::string Generic(const nlohmann::json& value);
// "%v" of a double: the fewest digits that read back the same, in exponent
// form with a sign and at least two exponent digits when the decimal exponent
// is below -4 or 6 and above: 1e+06, 1.234567e+06, 2.5e-05, 1e-05; but
// 123456, 0.0001 and 3.5 stay plain. NaN, +Inf, -Inf.
std::string GenericDouble(double value);
// The same form as GenericDouble (kept as a second name for callers that
// format numbers inside composite values).
std::string CompactDouble(double value);
// A double in plain decimal, never in exponent form, shortest digits
// (3, 0.1, 1000000000000000000000).
std::string PlainDouble(double value);
// A decoded JSON number in plain decimal: PlainDouble of a number (integers
// read as a double), of a number-text value whose double is the same number,
// and the own digits of any other number-text value (12345678901234567890,
// 1E+400). Nothing for a value that is no number.
std::optional<std::string> PlainNumber(const nlohmann::json& value);

// Durations: printed as 1m0s, 1.5s, 500ms, 2h0m0s, 0s, 1.5µs, -2s; parsed
// from 90s, 1h30m, 1.5s, 300ms, -2m, "0" (units ns, us, µs, ms, s, m, h).
// Parse errors say: time: invalid duration "x", time: missing unit in
// duration "5", time: unknown unit "d" in duration "5d".
std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Query form encoding: names sorted, values escaped with space as '+'.
// Each name may have several values, written in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
std::string EncodeQuery(const QueryValues& values);
// Escapes one query component: letters, digits and -_.~ stay, space becomes
// '+', every other byte %XX.
std::string QueryEscape(std::string_view text);
// Escapes one path segment: letters, digits and -_.~:@&=+$ stay, every other
// byte becomes %XX (upper-case hex): '/' gives %2F, space %20.
std::string PathEscape(std::string_view text);

// A signed 64-bit decimal integer with an optional sign. Errors read
// strconv.ParseInt: parsing "x": invalid syntax (or: value out of range).
Result<std::int64_t> ParseInt(std::string_view text);

// The standard reason phrase of an HTTP status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// RFC 3339 in UTC: whole seconds (2024-05-01T10:00:00Z), or with the
// fractional seconds trimmed of trailing zeros (2024-05-01T10:00:00.1234Z;
// no fraction when it is zero). ParseRFC3339 accepts a fraction and a Z or
// +hh:mm/-hh:mm offset.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The edit distance used for "did you mean" suggestions: insertions,
// deletions and substitutions of bytes, each costing 1.
int EditDistance(std::string_view a, std::string_view b);

}  // namespace kelvrin::textfmt
