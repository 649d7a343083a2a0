// Fuzz target of the JSON layer: Valid, Compact, IndentStreamed and the three
// decoders on arbitrary bytes, with the properties that tie them together.
//  - Valid and Compact agree on what is JSON; what Compact writes is valid,
//    compacts to itself, and IndentStreamed's output compacts back to it.
//  - A value any decoder returns came from valid JSON, and encodes to text
//    that decodes back to a value with the same encoding.
//  - Strict reading (unique names, a low nesting limit) reads what the
//    ordinary reading reads, or fails for a repeated name, the nesting or
//    the same syntax error as the ordinary reading.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/jsontext/json.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;
using jsontext::DecodeOptions;

// Decodes with `decode`, then checks that the value survives an encode and a
// second decode with the same options.
template <typename Decoder>
void RoundTrip(std::string_view text, bool valid, DecodeOptions options, Decoder decode) {
  auto value = decode(text, options);
  if (!value) return;
  Require(valid || options.allow_trailing, "a decoder accepted what Valid refused");
  std::string encoded = jsontext::Encode(*value);
  Require(jsontext::Valid(encoded), "Encode wrote invalid JSON");
  DecodeOptions plain = options;
  plain.allow_trailing = false;
  auto again = decode(encoded, plain);
  Require(static_cast<bool>(again), "the encoding of a decoded value does not decode");
  Require(jsontext::Encode(*again) == encoded, "a decoded value does not encode back to itself");
  Require(jsontext::Encode(*value, {.indent = 2}) == jsontext::Encode(*again, {.indent = 2}),
        "indented encodings differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the writer options, so both escape modes get fuzzed;
  // the whole input is the document all the same.
  bool escape_html = size == 0 || (data[0] & 1) == 0;

  bool valid = jsontext::Valid(text);
  auto compact = jsontext::Compact(text, escape_html);
  Require(valid == static_cast<bool>(compact), "Valid and Compact disagree");
  std::string indented;
  bool indents = !jsontext::IndentStreamed(text, jsontext::AppendTo(&indented), " ", "\t", escape_html);
  Require(valid == indents, "Valid and IndentStreamed disagree");
  Require(indents || indented.empty(), "IndentStreamed wrote a part of an invalid document");
  if (valid) {
    Require(jsontext::Valid(*compact), "Compact wrote invalid JSON");
    auto twice = jsontext::Compact(*compact, escape_html);
    Require(twice && *twice == *compact, "Compact is not idempotent");
    Require(*compact == *jsontext::Compact(indented, escape_html), "IndentStreamed and Compact disagree");
    auto keep = jsontext::DecodeKeepNumbers(text);
    Require(static_cast<bool>(keep), "DecodeKeepNumbers refused valid JSON");
  }

  auto decode = [](std::string_view t, DecodeOptions o) { return jsontext::Decode(t, o); };
  auto ordered = [](std::string_view t, DecodeOptions o) { return jsontext::DecodeOrdered(t, o); };
  auto keep = [](std::string_view t, DecodeOptions o) { return jsontext::DecodeKeepNumbers(t, o); };
  auto ordered_keep = [](std::string_view t, DecodeOptions o) {
    return jsontext::DecodeOrderedKeepNumbers(t, o);
  };
  for (bool trailing : {false, true}) {
    RoundTrip(text, valid, {.numbers_as_double = false, .allow_trailing = trailing}, decode);
    RoundTrip(text, valid, {.numbers_as_double = true, .allow_trailing = trailing}, decode);
    RoundTrip(text, valid,
              {.numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true,
               .allow_trailing = trailing},
              decode);
    RoundTrip(text, valid, {.numbers_as_double = false, .allow_trailing = trailing}, ordered);
    RoundTrip(text, valid, {.numbers_as_double = false, .allow_trailing = trailing}, keep);
    RoundTrip(text, valid, {.allow_trailing = trailing, .unique_names = true, .max_depth = 4},
              ordered_keep);
  }

  auto strict = jsontext::DecodeOrderedKeepNumbers(text, {.unique_names = true, .max_depth = 4});
  auto loose = jsontext::DecodeOrderedKeepNumbers(text);
  if (strict) {
    Require(loose && jsontext::Encode(*loose) == jsontext::Encode(*strict),
            "strict reading read what the ordinary reading does not");
  } else if (!strict.error().Is(jsontext::ErrDuplicateName()) &&
             !strict.error().Is(jsontext::ErrTooDeep())) {
    Require(!loose && loose.error().message() == strict.error().message(),
            "strict reading failed where the ordinary reading does not");
  }

  // A memory budget: the reading under it gives what the reading without
  // it gives, or stops with ErrTooLarge exactly when the value's estimate
  // passes it, having counted no more than one value past it. One value's
  // text can be three times its bytes in the input: every invalid byte
  // reads as U+FFFD.
  std::size_t whole = 0, counted = 0;
  auto unbounded = jsontext::Decode(text, {.numbers_as_double = true, .keep_inexact_numbers = true, .bytes = &whole});
  const std::size_t budget = size == 0 ? 1 : 1 + (data[size - 1] % 64) * 64;
  auto bounded = jsontext::Decode(
      text, {.numbers_as_double = true, .keep_inexact_numbers = true, .max_bytes = budget, .bytes = &counted});
  if (unbounded && whole <= budget) {
    Require(bounded && jsontext::Encode(*bounded) == jsontext::Encode(*unbounded), "a budget changed a value");
  } else if (unbounded) {
    Require(!bounded && bounded.error().Is(jsontext::ErrTooLarge()), "a value past its budget was read");
  } else if (bounded) {
    Require(false, "a budget made a reading succeed");
  }
  if (!bounded && bounded.error().Is(jsontext::ErrTooLarge())) {
    Require(counted > budget && counted <= budget + 256 + 3 * size, "a reading went on past its budget");
  }

  // Quote makes any bytes a valid string literal.
  std::string quoted = jsontext::Quote(text, escape_html);
  Require(jsontext::Valid(quoted), "Quote wrote invalid JSON");
  return 0;
}
