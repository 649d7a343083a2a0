// `kelvrin analytics`: counts of the local store per resource type, for one
// type, or grouped by the values of one field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::store {
class Store;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

// One group of a group-by.
struct kv {
  std::string Key;  // JSON "value"
  int64_t Count = 0;  // JSON "count"
};

std::unique_ptr<command::Command> newAnalyticsCmd(cmdcore::rootFlags& flags);

// Groups the stored items of `resourceType` by `field` (or its "_id" alias)
// and prints the largest `limit` groups (all when limit <= 0).
Error runGroupBy(command::Writer& out, store::Store& st, std::string_view resourceType,
                 std::string_view field, int limit, const cmdcore::rootFlags& flags);

// The names of the fields seen in records, for the error that lists them
// when the group-by field is in none. Memory stays bounded however many
// names the records hold: it keeps the first kShownFieldNames names in
// sorted order, and counts how many there are in all by a 64-bit
// fingerprint of each, exactly up to kCountedFieldNames names (past that the
// text says "more than"). A name "x_id" sorts after "x", so when it is
// shown and "x" exists, "x" is shown too: the aliases the text names are
// those of the whole set.
class FieldNames {
 public:
  static constexpr std::size_t kShownFieldNames = 20;
  static constexpr std::size_t kCountedFieldNames = 10000;

  void Add(std::string_view name);
  // "none", "a, b", "a, b_id (aliases: b)", and past kShownFieldNames names
  // "a, …, t and 7 more" (or "and more than 9980 more"), for an error
  // text: the names as the records hold them (the error line escapes them
  // where it reaches a terminal, as every outside text of a message).
  std::string Text() const;
  // Names held, and fingerprints held (what the memory follows).
  std::size_t shown() const { return shown_.size(); }
  std::size_t counted() const { return fingerprints_.size(); }

 private:
  std::set<std::string, std::less<>> shown_;
  std::unordered_set<std::uint64_t> fingerprints_;
  // A name came that is not among kCountedFieldNames counted ones.
  bool past_count_ = false;
};

}  // namespace kelvrin::localdata
