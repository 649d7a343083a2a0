#include "internal/selfupdate/background.h"

#include <spawn.h>

#include <optional>

#include "internal/base/errno_text.h"
#include "internal/base/spawn.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/managed.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/pending.h"
#include "internal/selfupdate/release.h"
#include "internal/selfupdate/settings.h"
#include "internal/selfupdate/sweep.h"

namespace kelvrin::selfupdate {
namespace {

bool NoAutoUpdateEnv(const base::Environment& env) { return env.Get("KELVRIN_NO_AUTO_UPDATE") == "1"; }

}  // namespace

StartHelperFunc startAutoUpdateHelper = defaultStartAutoUpdateHelper;
std::function<void()> beforeAutoUpdateLock = [] {};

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

void runAutoUpdateNow(const base::Environment& env) {
  const BuildSettings& s = Settings();
  if (s.autoUpdateVersion.empty() || s.autoUpdatePublicKey.empty()) return;
  if (NoAutoUpdateEnv(env)) return;
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok() || loaded->config.manifestURL.empty()) return;
  const autoUpdateConfig& c = loaded->config;
  if (!autoUpdateCheckDue(Clock::now(), c)) return;
  beforeAutoUpdateLock();
  AutoUpdateLock lock = acquireAutoUpdateLock(Clock::now(), c);
  if (!lock.taken) return;
  struct Release {
    AutoUpdateLock& lock;
    ~Release() { lock.release(); }
  } release{lock};
  // What was read before the lock is read again now that it is held:
  // another check may have run meanwhile (its stamp is new), or uninstall
  // removed the installation (its name is no longer owned), and the lock's
  // folder, made again to take the lock, goes with the lock.
  if (!ownedAutoUpdateName(installedAutoUpdateName(c), c)) {
    lock.release();
    removeEmptyAutoUpdateState(c);
    return;
  }
  if (!autoUpdateCheckDue(Clock::now(), c)) return;
  // A check whose time cannot be stamped fetches nothing: it would be due
  // again at the next command.
  if (touchAutoUpdateState(c)) return;
  sweepStaleAutoUpdateTemps(Clock::now(), c, env);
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

  // Compared with the release that is live (where an activation is left
  // unfinished, the one it makes live), never with this program's own
  // version: a program that a later release replaced may still be
  // running, and its check must not take the installation back to what
  // it has already left.
  const std::optional<autoUpdateRelease> live = liveAutoUpdateRelease(c);
  if (!live.has_value()) return;
  auto fetched = fetchAutoUpdateManifest(c.manifestURL, c.releaseBase, env.Get("SSL_CERT_FILE"));
  if (!fetched.ok()) return;
  const autoUpdateManifest& m = fetched->manifest;
  const autoUpdateMove move = autoUpdateMoveFor(live->name, live->version, m);
  if (move == autoUpdateMove::kNone) return;
  // A forced move is made once from a version: a feed that serves it again,
  // or another forced manifest from the same version (one that moves back
  // again, say), moves nothing.
  if (move == autoUpdateMove::kForced && forcedAutoUpdateMade(c, live->version, m.PayloadSHA256)) return;
  // Everything the manifest names is checked before anything is fetched.
  if (!m.SkillName.empty() && !safeAutoUpdateSkillName(m.SkillName)) return;
  const autoUpdateArtifact* artifact = autoUpdateArtifactForPlatform(m);
  if (artifact == nullptr) return;
  if (!autoUpdateNameAvailable(m.BinaryName, c)) return;
  // A release that is live under its name already (the old name's, say,
  // of a change of name left unfinished) is left as it is.
  if (autoUpdateVersionLive(c, m.BinaryName, m.Version)) return;
  auto dir = downloadAutoUpdate(fetched->finalURL, m.Version, m.BinaryName, c, *artifact, env.Get("SSL_CERT_FILE"));
  if (!dir.ok()) return;
  // The old name of a change of name left unfinished goes with this one
  // (its data stay: its successor has run).
  std::string from = live->name;
  if (left.has_value() && left->currentName != left->binaryName && left->currentName != m.BinaryName &&
      ownedAutoUpdateName(left->currentName, c)) {
    from = left->currentName;
  }
  autoUpdateActivation a{m.Version,
                         m.BinaryName,
                         m.SkillName,
                         from,
                         std::string(strings::TrimSpace(m.DeprecationMessage)),
                         move == autoUpdateMove::kForced ? live->version : "",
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
