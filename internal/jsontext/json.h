// The one JSON layer of kelvrin. Nothing else formats JSON by hand.
//
// Three behaviours:
//  1. Raw documents passed through keep their key order and number digits:
//     Compact and IndentStreamed work on tokens and never decode.
//  2. Decoded values are nlohmann::json (object keys in byte order). Encode
//     writes them; with DecodeOptions::numbers_as_double every number is a
//     double and comes back in the shortest form that reads back the same.
//  3. Numbers held as text (DecodeKeepNumbers): every number is a "number
//     text" value (see MakeNumberText) that Encode writes digit for digit.
//
// Every writer here escapes &, <, > and U+2028/U+2029 inside strings as
// \u0026-style escapes (unless told otherwise; Encode and Quote escape
// U+2028/U+2029 always) and writes invalid UTF-8 in strings as \ufffd.
// Decoding turns invalid UTF-8 and lone surrogate escapes into U+FFFD.
// Nesting deeper than kMaxDepth is an error, never a crash; errors read like
// "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input" or "exceeded max depth".
//
// Only the forward declarations of nlohmann are included here; code that
// uses a Result<Json> (or builds values) includes <nlohmann/json.hpp> too.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/jsontext/depth.h"

namespace kelvrin::jsontext {

using Json = nlohmann::json;                // keys in byte order
using OrderedJson = nlohmann::ordered_json;  // keys in declared order

struct DecodeOptions {
  // Hold every number as a double (the output pipeline's view of numbers).
  bool numbers_as_double = false;
  // With numbers_as_double: a number that its double does not write back
  // (12345678901234567890, 3.14159265358979323846264, 1e400) is held as
  // number text instead, so no digit is lost.
  bool keep_inexact_numbers = false;
  // With numbers_as_double: hold as number text every number that its
  // double is not exactly, or does not write back as its shortest text (0.1,
  // 1e23 and 9223372036854775808, besides the ones above), so that each
  // double in the result is the very number written, whatever layout it is
  // later printed in (the double of 1e23 is 99999999999999991611392).
  bool exact_doubles = false;
  // Decode the first value and ignore whatever follows it. Otherwise only
  // white space may follow.
  bool allow_trailing = false;
  // Strict reading: an object that names a member twice (names compared
  // once their escapes are resolved, byte for byte) is an error
  // (ErrDuplicateName) instead of the last of them winning.
  bool unique_names = false;
  // The nesting limit of this reading; only a lower limit than kMaxDepth
  // takes effect.
  int max_depth = kMaxDepth;
  // A budget of the decoded value's memory, in estimated bytes (see
  // DecodedBytes); 0 sets none. A reading that passes it stops there with
  // ErrTooLarge, so that a text never costs more than the budget decoded,
  // however many times its size its value would take (a text of "{}"
  // takes some 30 times its size).
  std::size_t max_bytes = 0;
  // When set, receives the estimate of the decoded value's memory (also of
  // a reading that failed: what it had built).
  std::size_t* bytes = nullptr;
  // Decode only: when set, a reading that failed leaves here the value as
  // far as it was built (null when nothing was), so that a caller can answer
  // from what came before the failure (a request's id, say).
  Json* partial = nullptr;
};

// The estimate of a decoded value's memory that DecodeOptions::max_bytes
// bounds: every value's slot in its container (an array's slots twice, as
// it grows by doubling), every object's and array's table, every member's
// node and name, and the text of number texts and the room a string's text
// holds (its capacity, which escapes may leave above its length), with the
// allocator's own share of each allocation. It is within a small factor of
// what the heap gives the value, never far below it.
struct DecodedBytes {
  static constexpr std::size_t kAllocation = 16;  // the allocator's share of one allocation
  static constexpr std::size_t kSlot = 16;        // one value
  static constexpr std::size_t kArraySlot = 2 * kSlot;
  static constexpr std::size_t kObject = 48 + kAllocation;
  static constexpr std::size_t kArray = 24 + kAllocation;
  static constexpr std::size_t kMember = 32 + 32 + kSlot + kAllocation;  // tree node, name, value
  static constexpr std::size_t kString = 32 + kAllocation;
  static constexpr std::size_t kShortString = 15;  // held inside the string object
  // The text of a string or name, past what its object holds.
  static constexpr std::size_t Text(std::size_t n) { return n <= kShortString ? 0 : n + 1 + kAllocation; }
};

// Decodes one JSON value. Errors on invalid JSON, trailing data (unless
// allowed), nesting deeper than the limit and a value over the memory
// budget. Four of them are told apart with Error::Is: ErrTooDeep
// ("exceeded max depth"), ErrTooLarge ("exceeded max size"), ErrDuplicateName
// ("duplicate field", with unique_names) and ErrTrailingData (something
// other than white space after the value: "invalid character 'x' after
// top-level value"). The reading stops at the first of these or of the
// syntax errors, so an error after a repeated name is never the one told.
Result<Json> Decode(std::string_view text, DecodeOptions options = {});
Result<OrderedJson> DecodeOrdered(std::string_view text, DecodeOptions options = {});

// Decodes with every number held as its own decimal text (see MakeNumberText).
// numbers_as_double is ignored.
Result<Json> DecodeKeepNumbers(std::string_view text, DecodeOptions options = {});
Result<OrderedJson> DecodeOrderedKeepNumbers(std::string_view text, DecodeOptions options = {});

const Error& ErrTooDeep();
const Error& ErrTooLarge();
const Error& ErrDuplicateName();
const Error& ErrTrailingData();

// The number helpers below take one number's text, as JSON writes it:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, with an exponent of any
// length, compared exactly (1e1000000000000 is not 1e10000000000000). Any
// other text (01, .5, 1., 1.2.3, +1, " 1", "") is no number: it is the same
// number as no text (not even itself), never an exact double, and has no
// integer part, rounding or canonical text.
//
// True when the JSON number text reads as a double (stored in *out) that is
// exactly the number: 1.5, 1.50, 15e-1, 1e20 and -0 are; 0.1 and 1e23 are
// not (their doubles are 0.1000000000000000055... and
// 99999999999999991611392), nor are numbers out of a double's range or
// written with more significant digits than 64 bits hold. Only such a
// double may be printed in a layout other than its shortest text.
bool ExactDouble(std::string_view number, double* out);
// True when the JSON number text reads as a double (stored in *out) whose
// shortest text is the same number (1.50 and 15e-1 are 1.5; 0.1 is 0.1;
// 1e23 is 1e+23), though the double itself may be another number. False
// when it has more digits than a double holds, or is out of range.
bool DoubleWritesBack(std::string_view number, double* out);
// True when two JSON number texts are the same number, compared in decimal
// (1.50 and 15e-1; 0, -0 and 0.00; 1e23 and 100000000000000000000000).
// False when either is no number text.
bool SameNumberText(std::string_view a, std::string_view b);
// The integer part of a JSON number text in plain digits, the fraction
// dropped (9007199254740993 stays, -2.7 gives -2, 15e-1 gives 1, 1e3 gives
// 1000, -0.5 gives 0). Nothing when it is no number text or its integer part
// has more than max_digits digits.
std::optional<std::string> IntegerPart(std::string_view number, size_t max_digits = 40);
// A JSON number text rounded to `places` decimals in plain digits, worked
// out on the decimal text (never through a double), a tie away from zero:
// 1.235 gives 1.24, 2.675 gives 2.68, 1e23 gives
// 100000000000000000000000.00, 1e-400 gives 0.00, -0.001 gives -0.00.
// Nothing when it is no number text or the result would be longer than
// max_size characters.
std::optional<std::string> RoundedDecimals(std::string_view number, int places, size_t max_size);
// The one text of a number's value: its significant digits in the layout
// the encoder gives a double (plain decimal from 1e-6 up to 1e21, exponent
// form outside), so that every text of one value gives the same text: 1e400,
// 1E+400 and 10e399 give 1e+400; 12345678901234567890.0 gives
// 12345678901234567890; 1.50 gives 1.5; -0 and 0.00 give 0. Nothing when it
// is no number text.
std::optional<std::string> CanonicalNumberText(std::string_view number);
// The text a number leaves the program with: the encoder's form of its
// double where that is the same number (DoubleWritesBack) (1.50 gives 1.5), else the number's
// own text (12345678901234567890 stays).
std::string NumberOutText(std::string_view number);

// Number text values: a JSON number kept as the exact text it was written
// with ("12345678901234567890", "1.50", "1e3", "-0"). Such a value is a
// binary value with a reserved subtype; Encode writes the text as is.
// MakeNumberText does not check the text: give it a valid JSON number.
Json MakeNumberText(std::string_view digits);
bool IsNumberText(const Json& value);
bool IsNumberText(const OrderedJson& value);
// The text of a number-text value; for ordinary numbers, their JSON text.
std::string NumberText(const Json& value);
std::string NumberText(const OrderedJson& value);
// The word for a value's kind in messages: nlohmann's type name ("object",
// "array", "string", "number", "boolean", "null"), and "number" for a
// number-text value.
const char* KindName(const Json& value);

// A value that Encode writes as the given JSON text, byte for byte: a raw
// document embedded in a record without decoding it (its key order and
// digits stay). Encode does not check or re-indent it: give it valid,
// compact JSON.
Json MakeRawJSON(std::string_view json);

struct EncodeOptions {
  // Spaces per indentation level; 0 writes compact JSON on one line.
  int indent = 0;
  // Escape &, < and > as \u0026-style escapes (U+2028/U+2029 always are).
  bool escape_html = true;
};

// Encodes a value. Doubles come out in the shortest form that reads back the
// same: plain decimal from 1e-6 up to (excluding) 1e21, exponent form outside
// (1e+21, 1e-7). Integers print as their digits. NaN and infinities print as
// null. Other binary values print as a base64 string. Deep values are written
// without recursion. No trailing line feed.
std::string Encode(const Json& value, EncodeOptions options = {});
std::string Encode(const OrderedJson& value, EncodeOptions options = {});

// Where the streamed writers below hand their output, in pieces of some tens
// of kilobytes (a piece may be longer when one string is). An error stops
// the writing and is returned.
using ChunkSink = std::function<Error(std::string_view piece)>;

// Encode, written piece by piece: the memory used does not grow with the
// size of the text (an indented deep value is hundreds of times its input).
Error EncodeStreamed(const Json& value, EncodeOptions options, const ChunkSink& sink);

// A deep copy of a value that does not recurse (the copy constructor of a
// value recurses once per level of nesting).
Json Copy(const Json& value);
OrderedJson Copy(const OrderedJson& value);

// Token-level rewriting of a raw document: only insignificant white space
// changes (and the escapes above inside strings: with escape_html &, <, >,
// U+2028 and U+2029; invalid UTF-8 always becomes \ufffd). Existing escapes
// are kept as written. Errors on invalid JSON, trailing data included.
Result<std::string> Compact(std::string_view document, bool escape_html = true);
// The one indenter: `indent` per level and `prefix` at the start of every
// line but the first (an empty object or list stays {} or []), written piece
// by piece to the sink. The document is checked first: invalid JSON (nesting
// deeper than kMaxDepth too) is the error and nothing is written, so a
// refused document costs one reading of it. The memory used does not grow
// with the output (which grows with depth times size), and an error of the
// sink ends the writing at once and is returned.
Error IndentStreamed(std::string_view document, const ChunkSink& sink,
                     std::string_view prefix = "", std::string_view indent = "  ",
                     bool escape_html = true);
// A sink that appends every piece to *out.
ChunkSink AppendTo(std::string* out);

// True when the text is exactly one valid JSON value (white space around it
// allowed).
bool Valid(std::string_view text);

// A JSON string literal for the text, with the escapes above.
std::string Quote(std::string_view text, bool escape_html = true);
// The size of Quote(text, escape_html), worked out without writing it.
std::size_t QuotedSize(std::string_view text, bool escape_html = true);

// The shortest decimal text that reads back to the same double, in the
// encoder's form (plain from 1e-6 up to 1e21, exponent form outside, with a
// one-digit exponent where it fits: 1e-7, 1e+21).
std::string FormatDouble(double value);

}  // namespace kelvrin::jsontext
