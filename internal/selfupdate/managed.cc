#include "internal/selfupdate/managed.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/spawn.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/cliutil/context.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/file_time.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/side_names.h"
#include "internal/cliutil/verify.h"
#include "internal/config/config.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/pending.h"
#include "internal/selfupdate/release.h"
#include "internal/selfupdate/settings.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::selfupdate {
namespace {

constexpr std::string_view kProduct = "kelvrin";
constexpr const char* kNoticeFile = "deprecation-message";
constexpr const char* kStampFile = "last-update-check";
// The lock file is ".update.lock" (LockFile's name for it).
constexpr const char* kLockName = "update";

bool NoAutoUpdateEnv(const base::Environment& env) { return env.Get("KELVRIN_NO_AUTO_UPDATE") == "1"; }

bool HttpScheme(std::string_view text, bool allow_empty) {
  if (text.empty()) return allow_empty;
  cliutil::URLParts u;
  if (!cliutil::ParseURL(text, &u)) return false;
  std::string scheme = strings::ToLower(u.scheme);
  return scheme == "https" || scheme == "http";
}

}  // namespace

StartHelperFunc startAutoUpdateHelper = defaultStartAutoUpdateHelper;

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
  auto dir = trustedfs::Folder::Open(cliutil::Dir(path), 0755);
  if (!dir.ok()) return dir.error();
  size_t slash = path.rfind('/');
  return dir->ReplaceFile(slash == std::string::npos ? path : path.substr(slash + 1), autoUpdateConfigBytes(c), 0600);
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
  // Why not, from a walk that opens nothing past what it checks.
  trustedfs::LinkWalk w = trustedfs::WalkToFolder(path);
  using Outcome = trustedfs::LinkWalk::Outcome;
  if (!w.Exists() && w.outcome != Outcome::kRefused) return trustedfs::Folder();
  if (none == NoFolderWhere::kNothingOrNoFolder) {
    const bool no_folder = w.outcome == Outcome::kStopped || (w.Reached() && !S_ISDIR(w.last.st_mode));
    const bool loop = w.outcome == Outcome::kRefused && w.error == ELOOP;
    // A folder on the way that this user cannot search, or the folder
    // itself where it cannot be opened so (root's at 0700, the user's own
    // at 000): nothing in it can be reached.
    const bool unseen = w.outcome == Outcome::kRefused && w.kind == trustedfs::LinkWalk::Untrusted::kUnseen &&
                        (w.error == EACCES || w.error == EPERM);
    const bool unsearchable = w.Reached() && S_ISDIR(w.last.st_mode) && !w.IsPlanted();
    if (no_folder || loop || unseen || unsearchable || w.IsPlanted()) return trustedfs::Folder();
  }
  return folder.error();
}

Error cacheAutoUpdateDeprecation(std::string_view message, const autoUpdateConfig& c) {
  std::string_view msg = strings::TrimSpace(message);
  if (!safeAutoUpdateDeprecationMessage(msg)) return Error("manifest has an unsafe deprecation message");
  auto state = openAutoUpdateState(c, !msg.empty());
  if (!state.ok()) return msg.empty() ? Error() : state.error();
  if (msg.empty()) return state->Remove(kNoticeFile);
  return state->ReplaceFile(kNoticeFile, msg, 0600);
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

AutoUpdateLock acquireAutoUpdateLock(Clock::time_point, const autoUpdateConfig& c) {
  AutoUpdateLock lock;
  // Held through the kernel's lock on an open file (flock): it lasts as
  // long as its holder runs, however long that is or whatever the clock
  // does, and goes with it when it ends or is killed. No age is judged and
  // nothing is broken by name; only the holder removes the file, while it
  // still holds it. A check never waits: where another holds the lock, the
  // other one is checking.
  cliutil::Context no_wait;
  no_wait.Cancel();
  trustedfs::LockWait wait;
  wait.ctx = &no_wait;
  wait.make_folder = 0755;
  auto held = trustedfs::LockFile(autoUpdateStateDir(c) + "/" + kLockName, wait);
  if (!held.ok()) return lock;
  lock.taken = true;
  auto holder = std::make_shared<trustedfs::FileLock>(std::move(*held));
  lock.release = [holder] { holder->Release(); };
  return lock;
}

Error touchAutoUpdateState(const autoUpdateConfig& c) {
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  std::string text = textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Clock::now())) + "\n";
  // Replaced, never written through: a link or FIFO at the name is not
  // followed.
  return state->ReplaceFile(kStampFile, text, 0600);
}

void sweepStaleAutoUpdateTemps(Clock::time_point now, const autoUpdateConfig& c) {
  // Removes from `dir` the files (or, with `folders`, the folders) that
  // `named` takes for temporaries of the updater, older than kTempStale.
  auto sweep = [&](const trustedfs::Folder& dir, bool folders, std::function<bool(std::string_view)> named) {
    (void)trustedfs::SweepLeftovers(dir,
                                    {.named = std::move(named), .folders = folders, .changed_by = now - kTempStale});
  };
  auto ends = [](std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
  };
  auto state = openAutoUpdateState(c, false);
  if (!state.ok()) return;
  // Downloads, and the files the updater replaces whole there, left by a
  // run that ended before it could remove them.
  sweep(*state, false, [&](std::string_view name) {
    return ends(name, ".download-", ".tar.gz") || !trustedfs::TempNameOf(name).empty();
  });
  auto staging = state->Sub("versions");
  if (staging.ok()) {
    sweep(*staging, true, [&](std::string_view name) { return ends(name, ".update-", ""); });
  }
  // The temporary files of the launchers' metadata, which is replaced
  // whole beside the launchers; nothing else of the folder is touched.
  if (auto bin = trustedfs::Folder::Open(c.launcherDir); bin.ok()) {
    sweep(*bin, false,
          [&](std::string_view name) { return trustedfs::TempNameOf(name).ends_with(".kelvrin-update"); });
  }
}

Error defaultStartAutoUpdateHelper(const std::string& exe, const std::vector<std::string>& args,
                                   const base::Environment& env) {
  // Nothing of the caller's goes with it: a pipe the caller's caller reads
  // to its end (`{ kelvrin version 3>&1; } | cat`) sees its end when the
  // command does, not when the check does.
  base::ChildFiles files(base::ChildFiles::kNull, base::ChildFiles::kNull, base::ChildFiles::kNull);
  if (int e = files.error()) return Error::Format("fork/exec %s: %s", exe, base::ErrnoText(e));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), files.actions(), nullptr, argv.data(), envp.data());
  if (rc != 0) return Error::Format("fork/exec %s: %s", exe, base::ErrnoText(rc));
  // Never waited for: the child outlives this process.
  return Error();
}

void runAutoUpdate(const base::Environment& env) {
  if (Settings().autoUpdateVersion.empty()) return;
  if (NoAutoUpdateEnv(env)) return;
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok() || loaded->config.manifestURL.empty()) return;
  if (!autoUpdateCheckDue(Clock::now(), loaded->config)) return;
  auto exe = executablePath();
  if (!exe.ok()) return;
  (void)startAutoUpdateHelper(*exe, {"__kelvrin_check_update"}, env);
}

std::string installedAutoUpdateName(const autoUpdateConfig& c) {
  // (The system names the running program by its path without links.)
  if (auto exe = executablePath(); exe.ok()) {
    std::string name = exe->substr(exe->rfind('/') + 1);
    if (name != kProduct && ownedAutoUpdateName(name, c)) return name;
  }
  return std::string(kProduct);
}

void runAutoUpdateNow(const base::Environment& env) {
  const BuildSettings& s = Settings();
  if (s.autoUpdateVersion.empty() || s.autoUpdatePublicKey.empty()) return;
  if (NoAutoUpdateEnv(env)) return;
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok() || loaded->config.manifestURL.empty()) return;
  const autoUpdateConfig& c = loaded->config;
  if (!autoUpdateCheckDue(Clock::now(), c)) return;
  AutoUpdateLock lock = acquireAutoUpdateLock(Clock::now(), c);
  if (!lock.taken) return;
  struct Release {
    AutoUpdateLock& lock;
    ~Release() { lock.release(); }
  } release{lock};
  // A check whose time cannot be stamped fetches nothing: it would be due
  // again at the next command.
  if (touchAutoUpdateState(c)) return;
  sweepStaleAutoUpdateTemps(Clock::now(), c);
  struct Finish {
    const autoUpdateConfig& c;
    ~Finish() { (void)touchAutoUpdateState(c); }
  } finish{c};

  // An activation that a failed or killed check left is finished first.
  // The installation has then changed under this run (which may be the
  // version that was left), so the run ends there: the next check goes on
  // from what is installed. A finish that fails (again at every check,
  // perhaps: a folder this user may not change) does not hold later
  // releases back: the check goes on, and a later release takes over what
  // the left one still had to remove of an old name. A record that cannot
  // be read now is read again by the next check.
  auto pending = readPendingAutoUpdate(c);
  if (!pending.ok()) return;
  std::optional<autoUpdateActivation> left = *pending;
  if (left.has_value()) {
    if (!finishAutoUpdateActivation(*left, c, env)) return;
    auto still = readPendingAutoUpdate(c);
    if (!still.ok()) return;
    left = *still;
  }

  auto fetched = fetchAutoUpdateManifest(c.manifestURL, c.releaseBase, env.Get("SSL_CERT_FILE"));
  if (!fetched.ok()) return;
  const autoUpdateManifest& m = fetched->manifest;
  // Compared with what is installed, under its own name: a renamed
  // installation is that name at this build's version.
  const std::string current = installedAutoUpdateName(c);
  const autoUpdateMove move = autoUpdateMoveFor(current, s.autoUpdateVersion, m);
  if (move == autoUpdateMove::kNone) return;
  // The release left unfinished is not fetched again: its finish is taken
  // up by the next check.
  if (left.has_value() && left->binaryName == m.BinaryName && left->version == m.Version) return;
  // A forced move is made once from a version: a feed that serves it again,
  // or another forced manifest from the same version (one that moves back
  // again, say), moves nothing.
  if (move == autoUpdateMove::kForced && forcedAutoUpdateMade(c, s.autoUpdateVersion, m.PayloadSHA256)) return;
  // Everything the manifest names is checked before anything is fetched.
  if (!m.SkillName.empty() && !safeAutoUpdateSkillName(m.SkillName)) return;
  const autoUpdateArtifact* artifact = autoUpdateArtifactForPlatform(m);
  if (artifact == nullptr) return;
  if (!autoUpdateNameAvailable(m.BinaryName, c)) return;
  auto dir = downloadAutoUpdate(fetched->finalURL, m.Version, m.BinaryName, c, *artifact, env.Get("SSL_CERT_FILE"));
  if (!dir.ok()) return;
  // The old name of a change of name left unfinished goes with this one
  // (its data stay: its successor has run).
  std::string from = current;
  if (left.has_value() && left->currentName != left->binaryName && left->currentName != m.BinaryName &&
      ownedAutoUpdateName(left->currentName, c)) {
    from = left->currentName;
  }
  autoUpdateActivation a{m.Version,
                         m.BinaryName,
                         m.SkillName,
                         from,
                         std::string(strings::TrimSpace(m.DeprecationMessage)),
                         move == autoUpdateMove::kForced ? s.autoUpdateVersion : "",
                         m.PayloadSHA256};
  (void)activateAutoUpdate(a, c, env);
}

std::optional<Error> RunAutoUpdateHelper(const std::vector<std::string>& args, const base::Environment& env) {
  if (args.size() == 1) {
    const std::string& verb = args[0];
    if (verb == "__kelvrin_remove_default_data") {
      // The caller learns what was left (the rest is removed all the same).
      return Error::Wrap("removing local data", config::RemoveDefaultData(env));
    }
    if (verb == "__kelvrin_check_update") {
      runAutoUpdateNow(env);
      return Error();
    }
    if (verb == "__kelvrin_uninstall") return Error();
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "__kelvrin_apply_update") return Error();
  return std::nullopt;
}

}  // namespace kelvrin::selfupdate
