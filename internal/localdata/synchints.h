// The advice line a command prints when it answers from a local store that
// was never synced, or whose data is older than --max-age.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::store {
class Store;
}

namespace kelvrin::localdata {

struct SyncHintState {
  bool synced = false;
  std::chrono::system_clock::time_point last_synced_at{};
};

// emitSyncHints on the command's error stream; nothing without a command.
void maybeEmitSyncHints(command::Command* cmd, store::Store* st, std::string_view resourceType,
                        std::chrono::nanoseconds maxAge);
// Writes at most one hint line. An empty resource type means "the oldest
// checkpoint of any type". maxAge <= 0 turns the age hint off.
void emitSyncHints(command::Writer* w, store::Store* st, std::string_view resourceType,
                   std::chrono::nanoseconds maxAge,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Result<SyncHintState> readSyncHintState(store::Store* st, std::string_view resourceType);
// True when the error, or one it wraps, mentions "no such table".
bool syncHintMissingTable(const Error& err);
// To the nearest minute from 60 s on, else to the nearest second.
std::chrono::nanoseconds syncHintRoundAge(std::chrono::nanoseconds age);

}  // namespace kelvrin::localdata
