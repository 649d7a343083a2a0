// Fuzz target of a reading stopped by its memory budget with
// DecodeOptions::partial set, the way the MCP server reads a message so that
// it can refuse one too large to decode with the id read before the bound:
//  - A reading that fails leaves a value that encodes to valid JSON, which
//    decodes back to a value with the same encoding.
//  - A reading stopped by its budget fails the same way without
//    DecodeOptions::partial, and its estimate has passed the budget.
//  - When the text is an object that names "id" once, the id in the value
//    left by a reading stopped by its budget (when it got that far) is what
//    was built of the id of the whole text read without a budget: a string,
//    number or literal only ever whole (the ids the server answers with),
//    an object or array as far as it was read (of the same kind, holding no
//    name or more entries than the message's).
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
using jsontext::DecodeOptions;
using jsontext::Json;

// True when the text is one object that names "id" exactly once: of names
// given twice the last wins, so the first of two ids read before the budget
// stopped the reading is not the message's.
bool NamesIdOnce(std::string_view text) {
  std::vector<jsontext::raw::Member> members;
  if (!jsontext::raw::object(text, &members)) return false;
  int ids = 0;
  for (const auto& m : members) ids += m.name == "id";
  return ids == 1;
}

// True when `part` can be what a reading stopped part-way built of
// `whole`: a scalar is placed whole or not at all; a container is placed
// empty and filled as its members are read. (Only the names of an object
// are compared: of a name given twice in the text, the value built before
// the stop may be the first one, the message's the last.)
bool BuiltPartOf(const Json& part, const Json& whole) {
  if (part.type() != whole.type()) return false;
  if (part.is_array()) return part.size() <= whole.size();
  if (part.is_object()) {
    for (const auto& member : part.items()) {
      if (!whole.contains(member.key())) return false;
    }
    return true;
  }
  return jsontext::Encode(part) == jsontext::Encode(whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The last byte sets the budget (small, so that a few members pass it)
  // and the first how numbers are held: as the MCP server reads a message
  // (doubles, number text where a double would change the number) or as
  // integers and doubles.
  const std::size_t budget = size == 0 ? 1 : 1 + (data[size - 1] % 32) * 32;
  DecodeOptions options;
  if (size == 0 || (data[0] & 1) == 0) {
    options.numbers_as_double = true;
    options.keep_inexact_numbers = true;
  }
  std::size_t counted = 0;
  // No reading makes a binary value without a subtype.
  const Json untouched = Json::binary({});
  Json partial = untouched;
  DecodeOptions bounded_options = options;
  bounded_options.max_bytes = budget;
  bounded_options.bytes = &counted;
  bounded_options.partial = &partial;
  auto bounded = jsontext::Decode(text, bounded_options);
  if (bounded) return 0;

  Require(partial != untouched, "a failed reading left no value");
  std::string encoded = jsontext::Encode(partial);
  Require(jsontext::Valid(encoded), "the value left by a failed reading encodes to invalid JSON");
  auto again = jsontext::Decode(encoded, options);
  Require(again && jsontext::Encode(*again) == encoded, "the value left by a failed reading does not read back");
  if (!bounded.error().Is(jsontext::ErrTooLarge())) return 0;

  DecodeOptions plain = options;
  plain.max_bytes = budget;
  auto without = jsontext::Decode(text, plain);
  Require(!without && without.error().Is(jsontext::ErrTooLarge()), "asking for the partial value changed the reading");
  Require(counted > budget, "a reading stopped for its budget before passing it");

  if (!partial.is_object()) return 0;
  auto id = partial.find("id");
  if (id == partial.end()) return 0;
  auto whole = jsontext::Decode(text, options);
  if (!whole || !whole->is_object() || !NamesIdOnce(text)) return 0;
  auto message_id = whole->find("id");
  Require(message_id != whole->end(), "the value left holds an id the message does not");
  Require(BuiltPartOf(*id, *message_id), "the id left is not what was built of the message's");
  return 0;
}
