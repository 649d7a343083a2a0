#include "internal/onboarding/state.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/folder.h"
#include "internal/jsontext/json.h"
#include "internal/onboarding/validate.h"
#include "internal/textfmt/textfmt.h"
#include "internal/textfmt/wait_notice.h"

namespace kelvrin::onboarding {
namespace {

constexpr std::string_view kAllowed[] = {"general.link", "general.name",
                                         "app.features.offers.enabled",
                                         "app.features.surveys.enabled"};

constexpr std::string_view kNotRegular = "state must be a readable regular file";

// A refusal of what another user can have planted, with what to do instead.
Error Refused(const Error& err) {
  return Error::WithCause(
      err.message() + "; check who made it, and keep the setup state in a folder that only you can write",
      trustedfs::ErrPlantedFile());
}

// What is at the state's name and is no regular file: another user's (a
// link, a FIFO, a folder...) is refused naming its owner and what to do,
// as a link of theirs on the way to it is; this user's or root's is simply
// no state.
Error NotAState(const std::string& path, const struct stat& st, StateRead& how) {
  if (trustedfs::ThisUserOrRoot(st.st_uid)) {
    how = StateRead::kNotRegular;
    return Error(std::string(kNotRegular));
  }
  const char* kind = S_ISLNK(st.st_mode)    ? "a link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISDIR(st.st_mode)  ? "a folder"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  how = StateRead::kRefused;
  return Refused(Error::Format("open %s: %s owned by %s, not by this user or root", path, kind,
                               trustedfs::OwnerName(st.st_uid)));
}

bool IsPhase(std::string_view p) {
  return p == phase::kPrepared || p == phase::kCreatePending || p == phase::kCreateUncertain ||
         p == phase::kAppSelected || p == phase::kPatchPending ||
         p == phase::kConfigurationVerified;
}

}  // namespace

bool AllowedIdentifier(std::string_view identifier) {
  for (std::string_view id : kAllowed) {
    if (id == identifier) return true;
  }
  return false;
}

bool ParseTimestamp(std::string_view text, int64_t& seconds, int64_t& nanos) {
  // The shape is checked here (upper-case T and Z, a numeric offset, an
  // optional fraction); the calendar and clock ranges by the parser.
  static const RE2 shape(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})");
  if (!RE2::FullMatch(text, shape)) return false;
  auto parsed = textfmt::ParseRFC3339(text);
  if (!parsed.ok()) return false;
  auto since = parsed->time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  seconds = secs.count();
  nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return true;
}

std::vector<Change> desiredChanges(const AppConfig& current, const Plan& plan) {
  // The desired configuration; std::map keeps the identifiers in ascending
  // byte order.
  std::map<std::string, Value> desired;
  for (const std::string& entry : plan.demand) {
    desired["app.features." + entry + ".enabled"] = true;
  }
  if (!plan.app.product_url.empty()) desired["general.link"] = plan.app.product_url;
  std::vector<Change> changes;
  for (const auto& [identifier, value] : desired) {
    Value before = nullptr;
    auto it = current.fields.find(identifier);
    if (it != current.fields.end()) before = it->second;
    if (before == value) continue;
    changes.push_back(Change{identifier, before, value});
  }
  return changes;
}

bool safeFieldValue(std::string_view identifier, const Value& value, bool null_allowed) {
  if (value.is_null()) return null_allowed;
  if (identifier == "general.name") {
    return value.is_string() && safeText(value.get_ref<const std::string&>(), 100);
  }
  if (identifier == "general.link") {
    if (!value.is_string()) return false;
    const std::string& link = value.get_ref<const std::string&>();
    return link.empty() || PublicURL(link);
  }
  return value.is_boolean();
}

Error validateState(const State& state, const Plan& plan) {
  if (state.schema_version != "1" || state.setup_id != plan.setup_id ||
      state.plan_sha256 != plan.Digest()) {
    return Error("state does not match this exact plan; review configuration drift before using a new setup id");
  }
  int64_t seconds = 0, nanos = 0;
  if (!ParseTimestamp(state.updated_at, seconds, nanos)) {
    return Error("state checkpoint timestamp is missing or invalid");
  }
  if (!state.app_id.empty() && !validID(state.app_id)) {
    return Error("state contains an invalid app id");
  }
  bool create = plan.app.mode == "create";
  if (plan.app.mode == "existing" && state.app_id != plan.app.id) {
    return Error("state app differs from the selected app");
  }
  if (!IsPhase(state.phase) || state.changes.size() > 4) {
    return Error("invalid setup state phase or changes");
  }
  if ((state.phase == phase::kCreatePending || state.phase == phase::kCreateUncertain) &&
      (!create || !state.app_id.empty())) {
    return Error("create recovery state does not match the planned operation");
  }
  if ((state.phase == phase::kAppSelected || state.phase == phase::kPatchPending ||
       state.phase == phase::kConfigurationVerified) &&
      state.app_id.empty()) {
    return Error("selected state requires an app id");
  }
  if (state.phase == phase::kPrepared && create && !state.app_id.empty()) {
    return Error("unapproved app id in create preparation");
  }
  std::vector<Change> wanted = desiredChanges(AppConfig{}, plan);
  std::vector<std::string> seen;
  for (const Change& change : state.changes) {
    bool repeated = false;
    for (const auto& s : seen) repeated = repeated || s == change.internal_identifier;
    if (!AllowedIdentifier(change.internal_identifier) || repeated) {
      return Error("invalid setup state change");
    }
    seen.push_back(change.internal_identifier);
    if (!safeFieldValue(change.internal_identifier, change.before, true) ||
        !safeFieldValue(change.internal_identifier, change.after, false)) {
      return Error("invalid setup state values");
    }
    bool requested = false;
    for (const Change& w : wanted) {
      if (w.internal_identifier == change.internal_identifier && w.after == change.after) {
        requested = true;
      }
    }
    if (!requested) return Error("state change was not requested by the bound plan");
  }
  return Error();
}

Result<std::string> ReadStateFile(const std::string& path, bool follow_last, StateRead& how) {
  how = StateRead::kNotRegular;
  const Error not_regular{std::string(kNotRegular)};
  auto place = trustedfs::FilePlace::Find(path, {.follow_last = follow_last, .existing = true});
  if (!place.ok()) {
    const Error& err = place.error();
    if (err.Is(trustedfs::ErrPlantedFile())) {
      how = StateRead::kRefused;
      return Refused(err);
    }
    if (!err.Is(trustedfs::ErrNoSuchFile())) return not_regular;
    how = StateRead::kMissing;
    return err;
  }
  if (!S_ISREG(place->status.st_mode)) return NotAState(path, place->status, how);
  const trustedfs::Folder& dir = place->folder;
  const std::string& name = place->name;
  // Opened from the folder the walk checked, and judged by what was opened:
  // whatever is put at the name meanwhile is what is judged.
  auto fd = dir.OpenFile(name, trustedfs::Fit::kNotPlanted);
  if (!fd.ok()) {
    const Error& err = fd.error();
    if (err.Is(trustedfs::ErrPlantedFile())) {
      how = StateRead::kRefused;
      return Refused(err);
    }
    if (err.Is(trustedfs::ErrLinkAtName()) || err.Is(trustedfs::ErrNotRegularFile())) {
      // Put there since the walk: judged as what the walk would have found.
      if (auto now = dir.Stat(name); now.ok() && !S_ISREG(now->st_mode)) return NotAState(path, *now, how);
      return not_regular;
    }
    if (err.Is(trustedfs::ErrNoSuchFile())) return not_regular;
    how = StateRead::kFailed;
    return Error(std::string(msg::kCannotOpen));
  }
  std::string data;
  if (base::ReadAll(fd->get(), &data, kMaxDocumentBytes) != 0) {
    how = StateRead::kFailed;
    return Error(std::string(msg::kCannotRead));
  }
  how = StateRead::kRead;
  return data;
}

Error loadState(const std::string& path, const Plan& plan, State& state) {
  state = State{};
  state.schema_version.assign(1, '1');
  state.setup_id = plan.setup_id;
  state.plan_sha256 = plan.Digest();
  state.app_id = plan.app.id;
  state.phase = std::string(phase::kPrepared);
  // Nothing of a state that another user can have planted is read: its
  // phase and app would steer what is created, approved and written. A
  // checkpoint that a save writing it in place left incomplete names the
  // whole new one kept beside it; one that a save is still writing is
  // waited for, and the wait says so.
  StateRead how = StateRead::kNotRegular;
  Result<std::string> bytes = trustedfs::ReadWrittenFile(
      path, "reading state", [&] { return ReadStateFile(path, false, how); },
      trustedfs::ReadWait{.on_wait = textfmt::WaitingNotice("kelvrin-onboard", path)});
  if (how == StateRead::kMissing) return saveState(path, state);
  if (how == StateRead::kNotRegular) return Error(std::string(kNotRegular));
  if (!bytes.ok()) return bytes.error();
  State read;
  Error err = Decode(*bytes, read);
  state = std::move(read);
  if (err) return err;
  return validateState(state, plan);
}

Error saveState(const std::string& path, State& state) { return saveState(path, state, nullptr); }

Error saveState(const std::string& path, State& state, const std::function<void()>& before_rename) {
  if (path.empty()) return Error("state path is required");
  auto place = trustedfs::FilePlace::Find(path, {.follow_last = false});
  if (place.ok() && place->exists && !S_ISREG(place->status.st_mode)) {
    return Error("state path must be a regular file");
  }
  state.updated_at = textfmt::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::string bytes;
  try {
    bytes = jsontext::Encode(ToValue(state), jsontext::EncodeOptions{.indent = 2}) + "\n";
  } catch (...) {
    return Error("cannot encode setup state");
  }
  // Through the one atomic-write helper: the temporary file gets its name
  // only once it is locked, and a save removes what killed saves left.
  trustedfs::AtomicWriteOptions how{.temp_prefix = ".kelvrin-state-", .before_rename = before_rename};
  Error err = trustedfs::WriteFileAtomic(path, bytes, 0600, how);
  if (!err) return Error();
  // The helper's error names the step that failed first; the reason is
  // kept after it.
  const std::string& m = err.message();
  if (m.starts_with("write ") || m.starts_with("chmod ")) return Error::Wrap("cannot write state checkpoint", err);
  if (m.starts_with("sync ")) return Error::Wrap("cannot persist state checkpoint", err);
  if (m.starts_with("rename ")) return Error::Wrap("cannot commit state checkpoint", err);
  return Error::Wrap("cannot create state checkpoint", err);
}

}  // namespace kelvrin::onboarding
