// `kelvrin analytics`: counts of the local store per resource type, for one
// type, or grouped by the values of one field.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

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

// "none", "a, b", or "a, b_id (aliases: b)", for an error text: each name
// is an outside value (textfmt::OutsideInError).
std::string formatGroupByFields(const std::set<std::string>& fields);

}  // namespace kelvrin::localdata
