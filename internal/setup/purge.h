// `setup purge-sensitive-cache`: removes cached management app
// configuration (response cache files) and the management-apps and
// callbacks-api records of the local database left by earlier releases.
// Credentials and every other record stay.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

inline constexpr const char* kPurgeNote =
    "Only identifiable legacy cache records were removed. Unclassified files, backups, transcripts and forensic "
    "disk remnants are not certified clean.";

// What a purge removed; meaningful only without an error.
struct sensitiveCacheCleanup {
  int httpResponsesRemoved = 0;
  int64_t sqliteRecordsRemoved = 0;
  int unclassifiedFiles = 0;
  std::string note = kPurgeNote;
  Error error;
};

// True when the value holds management app configuration: an object whose
// `config` list has an object with a string `internalIdentifier`, or whose
// `data` qualifies; a list any of whose elements qualifies.
bool containsManagementConfiguration(const nlohmann::json& value);

// The cache phase (bounded: at most 10,000 entries, 4 MiB per file, never
// descending) and then the database phase.
sensitiveCacheCleanup purgeSensitiveCache(const cliutil::Context& ctx, const std::string& cacheDir,
                                          const std::string& dbPath);

std::unique_ptr<command::Command> newSetupPurgeSensitiveCacheCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
