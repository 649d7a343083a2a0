// Fuzz target of the raw views: the checking and the trusting readers of
// lists and objects, the index of container ends, compaction and the
// normalized writer, on arbitrary bytes.
//  - A list or object is taken apart only when the text is valid JSON, and
//    the trusting readers (with and without the index) find the same items.
//  - What compaction and normalization write of a valid value is valid, and
//    normalization writes what decoding and encoding again writes.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;
namespace raw = jsontext::raw;

bool SameMembers(const std::vector<raw::Member>& a, const std::vector<raw::Member>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = jsontext::Valid(text);
  Require(raw::valid(text) == valid, "the raw view and the scanner disagree on validity");

  std::vector<std::string_view> values;
  if (raw::array(text, &values)) {
    Require(valid, "a list was taken apart from invalid JSON");
    for (std::string_view v : values) Require(jsontext::Valid(v), "a list element is not valid");
    std::vector<std::string_view> trusted;
    Require(raw::arrayOfValid(text, &trusted) && trusted == values, "the list readers disagree");
    raw::Ends ends(text);
    Require(raw::arrayOfValid(text, &trusted, &ends) && trusted == values,
            "the indexed list reader disagrees");
  }
  std::vector<raw::Member> members;
  if (raw::object(text, &members)) {
    Require(valid, "an object was taken apart from invalid JSON");
    for (const auto& m : members) Require(jsontext::Valid(m.value), "a member value is not valid");
    std::vector<raw::Member> trusted;
    Require(raw::objectOfValid(text, &trusted) && SameMembers(trusted, members),
            "the object readers disagree");
    raw::Ends ends(text);
    Require(raw::objectOfValid(text, &trusted, &ends) && SameMembers(trusted, members),
            "the indexed object reader disagrees");
  }

  if (valid) {
    std::string compact;
    raw::appendCompact(compact, raw::trim(text));
    Require(jsontext::Valid(compact), "appendCompact wrote invalid JSON");
    std::string normalized;
    Require(raw::appendNormalized(normalized, text), "appendNormalized refused valid JSON");
    Require(jsontext::Valid(normalized), "appendNormalized wrote invalid JSON");
    auto decoded =
        jsontext::Decode(text, {.numbers_as_double = true, .keep_inexact_numbers = true});
    Require(decoded && jsontext::Encode(*decoded) == normalized,
            "appendNormalized and decoding then encoding disagree");
    std::vector<raw::ObjectRow> rows;
    (void)raw::objectListOfValid(text, &rows);
  }
  return 0;
}
