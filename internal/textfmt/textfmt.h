// Text forms that the programs fix byte for byte: quoting, the generic text
// of values, durations, plain numbers, query and path escaping, HTTP reason
// phrases, timestamps, edit distance and UTF-8-safe cuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::textfmt {

// "%q": the text in double quotes with backslash escapes (\", \\, \n, \t,
// \r, \a, \b, \f, \v, \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for
// non-printable runes); printable UTF-8 is kept as is.
std::string Quote(std::string_view text);

// "%v" of a decoded JSON value: strings bare, null as <nil>, true/false,
// numbers with the fewest digits that read back the same and exponent form
// when the exponent is below -4 or at least 21 for integral values... see
// GenericNumber; objects as map[k:v k2:v2] in key order, lists as [a b].
std::string Generic(const nlohmann::json& value);
// "%v" of a double: shortest digits, exponent form (two exponent digits at
// least) when the decimal exponent is < -4 or >= 21: 1e+21, 2.5e-05,
// 1e+06 only where the caller's rule says so (see GenericNumberCompact).
std::string GenericDouble(double value);
// "%v" of a double inside a composite value (exponent form when the decimal
// exponent is < -4 or >= 6 ... "%g"-like with shortest digits: 1e+06, 1e-05,
// 123456, 0.0001).
std::string CompactDouble(double value);
// A double in plain decimal, never in exponent form, shortest digits
// (3, 0.1, 1000000000000000000000).
std::string PlainDouble(double value);

// Durations: printed as 1m0s, 1.5s, 500ms, 2h0m0s, 0s; parsed from 90s,
// 1h30m, 1.5s, 300ms, "0". Parse errors say: time: invalid duration "x".
std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Query form encoding: names sorted, values escaped with space as '+'.
// Each name may have several values, written in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
std::string EncodeQuery(const QueryValues& values);
// Escapes one query component (space as '+').
std::string QueryEscape(std::string_view text);
// Escapes one path segment: '/' becomes %2F, space %20.
std::string PathEscape(std::string_view text);

// The standard reason phrase of an HTTP status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// RFC 3339 in UTC: whole seconds (2024-05-01T10:00:00Z), or with the
// fractional seconds trimmed of trailing zeros (2024-05-01T10:00:00.123456789Z).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The edit distance used for "did you mean" suggestions.
int EditDistance(std::string_view a, std::string_view b);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a UTF-8 character.
std::string_view CutUTF8(std::string_view text, size_t max_bytes);

}  // namespace kelvrin::textfmt
