#include "internal/selfupdate/managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/cliutil/context.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/file_time.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/cliutil/verify.h"
#include "internal/selfupdate/release.h"
#include "internal/selfupdate/settings.h"
#include "internal/textfmt/textfmt.h"
#include "internal/textfmt/wait_notice.h"

namespace kelvrin::selfupdate {
namespace {

constexpr const char* kNoticeFile = "deprecation-message";
constexpr const char* kStampFile = "last-update-check";
// The lock file is ".update.lock" (LockFile's name for it).
constexpr const char* kLockName = "update";

bool HttpScheme(std::string_view text, bool allow_empty) {
  if (text.empty()) return allow_empty;
  cliutil::URLParts u;
  if (!cliutil::ParseURL(text, &u)) return false;
  std::string scheme = strings::ToLower(u.scheme);
  return scheme == "https" || scheme == "http";
}

}  // namespace

Result<autoUpdateConfig> readAutoUpdateConfig(const std::string& path) {
  auto content = trustedfs::ReadTrustedFile(path, nullptr, 64 * 1024);
  if (!content.ok()) return content.error();
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t nul = content->find('\0', start);
    if (nul == std::string::npos) {
      pieces.push_back(content->substr(start));
      break;
    }
    pieces.push_back(content->substr(start, nul - start));
    start = nul + 1;
  }
  if ((pieces.size() != 6 && pieces.size() != 7) || !pieces.back().empty()) {
    return Error("invalid update metadata");
  }
  const std::string& embedded = Settings().autoUpdateOwnershipID;
  autoUpdateConfig c{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], ""};
  if (pieces.size() == 7) {
    c.ownershipID = pieces[5];
  } else {
    if (embedded.empty()) return Error("legacy update metadata requires an embedded ownership id");
    c.ownershipID = embedded;
  }
  if (!embedded.empty() && c.ownershipID != embedded) return Error("update metadata ownership mismatch");
  if (!HttpScheme(c.releaseBase, false)) return Error("invalid release base in update metadata");
  if (!HttpScheme(c.manifestURL, true)) return Error("invalid update URL in update metadata");
  for (const std::string* p : {&c.installRoot, &c.launcherDir, &c.skillsDir}) {
    if (p->empty() || (*p)[0] != '/') return Error("relative path in update metadata");
  }
  return c;
}

std::string autoUpdateConfigBytes(const autoUpdateConfig& c) {
  std::string data;
  for (const std::string* f : {&c.releaseBase, &c.manifestURL, &c.installRoot, &c.launcherDir,
                               &c.skillsDir, &c.ownershipID}) {
    data += *f;
    data.push_back('\0');
  }
  return data;
}

Error writeAutoUpdateConfig(const std::string& path, const autoUpdateConfig& c) {
  // The name itself is replaced, a link there too.
  auto place = trustedfs::FilePlace::Find(path, {.follow_last = false, .make_folders = 0755});
  if (!place.ok()) return place.error();
  return trustedfs::ReplaceFileIn(place->folder, place->name, autoUpdateConfigBytes(c), 0600);
}

Result<LoadedConfig> loadAutoUpdateConfig(const base::Environment& env) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& p) {
    for (const auto& c : candidates) {
      if (c == p) return;
    }
    candidates.push_back(p);
  };
  if (std::string named = env.Get("KELVRIN_UPDATE_CONFIG"); !named.empty()) add(named);
  if (auto exe = executablePath(); exe.ok()) {
    std::string dir = cliutil::Dir(*exe);
    add(dir + "/.kelvrin-update");
    add(dir + "/kelvrin.kelvrin-update");
  }
  for (const auto& path : candidates) {
    auto c = readAutoUpdateConfig(path);
    if (c.ok()) return LoadedConfig{path, *c};
  }
  return Error("update metadata not found");
}

std::string autoUpdateStateDir(const autoUpdateConfig& c) {
  return c.installRoot + "/.kelvrin-state/" + c.ownershipID;
}

std::string autoUpdateStagingDir(const autoUpdateConfig& c) { return autoUpdateStateDir(c) + "/versions"; }

bool safeAutoUpdateDeprecationMessage(std::string_view text) {
  if (text.size() > kMaxDeprecationMessage) return false;
  // Bytes of multi-byte UTF-8 sequences (and invalid bytes) are all 0x80 or
  // above, so a byte test is the character test.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

Result<trustedfs::Folder> openAutoUpdateState(const autoUpdateConfig& c, bool create) {
  return trustedfs::Folder::Open(autoUpdateStateDir(c), create ? 0755 : 0);
}

Result<trustedfs::Folder> openInstallFolderIfThere(const std::string& path, NoFolderWhere none) {
  auto folder = trustedfs::Folder::Open(path);
  if (folder.ok()) return folder;
  const Error& err = folder.error();
  if (err.Is(trustedfs::ErrNoSuchFile())) return trustedfs::Folder();
  // What is there is no folder (a file, a FIFO, a loop of links, a name on
  // the way that is no folder), another user can change the way to it, or
  // it (or a folder on the way) cannot be searched by this user: nothing
  // in it can be reached.
  if (none == NoFolderWhere::kNothingOrNoFolder &&
      (err.Is(trustedfs::ErrNotFolder()) || err.Is(trustedfs::ErrLinkLoop()) ||
       err.Is(trustedfs::ErrCannotSearch()) || err.Is(trustedfs::ErrPlantedFile()))) {
    return trustedfs::Folder();
  }
  return err;
}

Error cacheAutoUpdateDeprecation(std::string_view message, const autoUpdateConfig& c) {
  std::string_view msg = strings::TrimSpace(message);
  if (!safeAutoUpdateDeprecationMessage(msg)) return Error("manifest has an unsafe deprecation message");
  auto state = openAutoUpdateState(c, !msg.empty());
  if (!state.ok()) return msg.empty() ? Error() : state.error();
  if (msg.empty()) return state->Remove(kNoticeFile);
  return trustedfs::ReplaceFileIn(*state, kNoticeFile, msg, 0600);
}

std::string autoUpdateDeprecationNotice(const base::Environment& env) {
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok()) return "";
  auto state = openAutoUpdateState(loaded->config, false);
  if (!state.ok()) return "";
  auto text = state->ReadFile(kNoticeFile, kMaxDeprecationMessage * 4, trustedfs::Fit::kThisUserOrRoot);
  if (!text.ok()) return "";
  std::string_view msg = strings::TrimSpace(*text);
  if (msg.empty() || !safeAutoUpdateDeprecationMessage(msg)) return "";
  return "Warning: " + std::string(kProduct) + " is deprecated.\n" + std::string(msg) + "\n";
}

bool autoUpdateCheckDue(Clock::time_point now, const autoUpdateConfig& c) {
  // Nothing yet (the way to it walked and trusted as far as it goes): the
  // first check makes the folder. A folder that is not trusted, or that
  // cannot be written, is never checked from: a check started there could
  // not stamp its time, and every command would start one.
  auto state = openInstallFolderIfThere(autoUpdateStateDir(c));
  if (!state.ok()) return false;
  if (!state->valid()) return true;
  if (!state->Writable()) return false;
  auto st = state->Stat(kStampFile);
  if (!st.ok()) return true;
  // A stamp that is not a regular file (a link, say) is replaced by the
  // next check, which is due.
  if (!S_ISREG(st->st_mode)) return true;
  return now - trustedfs::ModifiedAt(*st) >= kCheckInterval;
}

namespace {

// The lock of the state folder, taken as `wait` says.
Result<trustedfs::FileLock> LockState(const autoUpdateConfig& c, trustedfs::LockWait wait) {
  wait.make_folder = 0755;
  return trustedfs::LockFile(autoUpdateStateDir(c) + "/" + kLockName, wait);
}

}  // namespace

AutoUpdateLock acquireAutoUpdateLock(Clock::time_point, const autoUpdateConfig& c) {
  AutoUpdateLock lock;
  // Held through the kernel's lock on an open file (flock): it lasts as
  // long as its holder runs, however long that is or whatever the clock
  // does, and goes with it when it ends or is killed. No age is judged and
  // nothing is broken by name; only the holder removes the file, while it
  // still holds it. A check never waits: where another holds the lock, the
  // other one is checking (or uninstall is removing the installation).
  cliutil::Context no_wait;
  no_wait.Cancel();
  auto held = LockState(c, {.ctx = &no_wait});
  if (!held.ok()) return lock;
  lock.taken = true;
  auto holder = std::make_shared<trustedfs::FileLock>(std::move(*held));
  lock.release = [holder] { holder->Release(); };
  return lock;
}

Result<trustedfs::FileLock> waitForAutoUpdateLock(const autoUpdateConfig& c) {
  // Where no lock file can be made, no check can take the lock either.
  return LockState(c, {.on_long_wait = textfmt::WaitingNotice(kProduct, autoUpdateStateDir(c)),
                       .none_where_none_can_be_made = true});
}

void removeEmptyAutoUpdateState(const autoUpdateConfig& c) {
  auto states = openInstallFolderIfThere(c.installRoot + "/.kelvrin-state");
  if (!states.ok() || !states->valid()) return;
  auto state = states->Sub(c.ownershipID);
  if (!state.ok()) return;
  // Only a folder with nothing in it goes: what a check keeps there (its
  // stamp, a pending activation) stays whatever else this run believes.
  auto names = state->List(1);
  if (names.ok() && names->empty()) (void)trustedfs::RemoveTree(*states, c.ownershipID);
}

Error touchAutoUpdateState(const autoUpdateConfig& c) {
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  std::string text = textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Clock::now())) + "\n";
  // Replaced, never written through: a link or FIFO at the name is not
  // followed.
  return trustedfs::ReplaceFileIn(*state, kStampFile, text, 0600);
}

}  // namespace kelvrin::selfupdate
