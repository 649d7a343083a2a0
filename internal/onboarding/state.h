// The provisioning state file: one checkpoint bound to one exact plan by its
// digest, saved before every step that changes the service, and only ever
// replaced whole through a rename so that a killed run leaves either the old
// or the new checkpoint, never a torn one.
#pragma once

#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"

namespace kelvrin::onboarding {

// The configuration of one app as the management interface reports it: only
// the four identifiers this program knows, each present only when listed.
struct AppConfig {
  std::string id;
  std::map<std::string, Value> fields;
};

// The phases of a state.
namespace phase {
inline constexpr std::string_view kPrepared = "PREPARED";
inline constexpr std::string_view kCreatePending = "CREATE_PENDING";
inline constexpr std::string_view kCreateUncertain = "CREATE_UNCERTAIN";
inline constexpr std::string_view kAppSelected = "APP_SELECTED";
inline constexpr std::string_view kPatchPending = "PATCH_PENDING";
inline constexpr std::string_view kConfigurationVerified = "CONFIGURATION_VERIFIED";
}  // namespace phase

// The four configuration identifiers a state, an approval or a write may name.
bool AllowedIdentifier(std::string_view identifier);

// The changes that bring `current` to the plan's desired configuration, in
// ascending order of identifier. Against an empty configuration every
// desired entry is a change.
std::vector<Change> desiredChanges(const AppConfig& current, const Plan& plan);

// How a read of a state file ended, beside its bytes or error.
enum class StateRead {
  kRead,        // the bytes were read
  kMissing,     // nothing is at the path (or a folder on the way is missing)
  kNotRegular,  // this user's or root's link, folder, FIFO..., or a way that cannot be looked at
  kRefused,     // another user can have planted it, or it is another user's link,
                // FIFO... (the error names the owner and says what to do)
  kFailed,      // open or read failed (the error says which)
};

// Reads the state file at `path` as this user may trust it: the way to it
// is walked as to every private file (a folder or link on the way that
// another user can change is refused), the file is opened from the folder
// that walk checked, never through a link at its last part (with
// `follow_last`, links there are followed as the walk follows them: this
// user's and root's), and what was opened is judged by its own status: a
// regular file, and in a folder that all users can write neither another
// user's file nor one with a second name (Folder::Unfit). At most
// kMaxDocumentBytes + 1 bytes are read.
Result<std::string> ReadStateFile(const std::string& path, bool follow_last, StateRead& how);

// Loads the state at `path` (creating a fresh one when nothing is there) and
// checks it against the plan. `state` holds what was read also on error.
Error loadState(const std::string& path, const Plan& plan, State& state);

// The rules that bind a state to a plan; the first failure is returned.
Error validateState(const State& state, const Plan& plan);

// A value that a configuration identifier may hold (null only when allowed).
bool safeFieldValue(std::string_view identifier, const Value& value, bool null_allowed);

// Sets `updated_at` and replaces the state file crash-safely: an exclusive
// temporary file of mode 0600 beside it, written and flushed, renamed over
// the path, and the directory flushed.
Error saveState(const std::string& path, State& state);
// The same save with a step run after the temporary file is written and
// closed, just before it replaces the checkpoint.
Error saveState(const std::string& path, State& state, const std::function<void()>& before_rename);

// True when the text is an RFC 3339 date-time (upper-case T, Z or a numeric
// offset, optional fraction); sets `seconds` to its Unix time in whole
// seconds and `nanos` to the fraction.
bool ParseTimestamp(std::string_view text, int64_t& seconds, int64_t& nanos);

}  // namespace kelvrin::onboarding
