#include "internal/selfupdate/managed.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/cliutil/atomic_file.h"
#include "internal/cliutil/clean_path.h"
#include "internal/cliutil/verify.h"
#include "internal/config/config.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/release.h"
#include "internal/selfupdate/settings.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProduct = "kelvrin";

bool NoAutoUpdateEnv(const base::Environment& env) { return env.Get("KELVRIN_NO_AUTO_UPDATE") == "1"; }

// The file's content, at most `limit` bytes (more is an error).
Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  std::string out;
  int err = base::ReadAll(fd, &out, limit);
  close(fd);
  if (err != 0) return Error::Format("read %s: %s", path, base::ErrnoText(err));
  if (out.size() > limit) return Error::Format("read %s: file too large", path);
  return out;
}

bool ModTime(const std::string& path, Clock::time_point* out, bool follow = true) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  *out = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

bool HttpScheme(std::string_view text, bool allow_empty) {
  if (text.empty()) return allow_empty;
  cliutil::URLParts u;
  if (!cliutil::ParseURL(text, &u)) return false;
  std::string scheme = strings::ToLower(u.scheme);
  return scheme == "https" || scheme == "http";
}

}  // namespace

StartHelperFunc startAutoUpdateHelper = defaultStartAutoUpdateHelper;

Error replaceFileViaSide(const std::string& path, std::string_view data, unsigned mode) {
  std::string side = path + ".new";
  if (Error e = cliutil::WriteSideFile(side, data, mode)) return e;
  if (rename(side.c_str(), path.c_str()) == 0) return Error();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    unlink(side.c_str());
    return Error::Format("remove %s: %s", path, base::ErrnoText(err));
  }
  if (rename(side.c_str(), path.c_str()) != 0) {
    return Error::Format("rename %s %s: %s", side, path, base::ErrnoText(errno));
  }
  return Error();
}

Result<autoUpdateConfig> readAutoUpdateConfig(const std::string& path) {
  auto content = ReadSmallFile(path, 64 * 1024);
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

Error writeAutoUpdateConfig(const std::string& path, const autoUpdateConfig& c) {
  if (Error e = cliutil::MkdirAll(cliutil::Dir(path), 0755)) return e;
  std::string data;
  for (const std::string* f : {&c.releaseBase, &c.manifestURL, &c.installRoot, &c.launcherDir,
                               &c.skillsDir, &c.ownershipID}) {
    data += *f;
    data.push_back('\0');
  }
  return replaceFileViaSide(path, data, 0600);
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
    char resolved[PATH_MAX];
    if (realpath(exe->c_str(), resolved) != nullptr && std::string(resolved) != *exe) {
      add(cliutil::Dir(resolved) + "/.kelvrin-update");
    }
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

Error cacheAutoUpdateDeprecation(std::string_view message, const autoUpdateConfig& c) {
  std::string_view msg = strings::TrimSpace(message);
  if (!safeAutoUpdateDeprecationMessage(msg)) return Error("manifest has an unsafe deprecation message");
  std::string path = autoUpdateStateDir(c) + "/deprecation-message";
  if (msg.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::Format("remove %s: %s", path, base::ErrnoText(errno));
    }
    return Error();
  }
  if (Error e = cliutil::MkdirAll(autoUpdateStateDir(c), 0755)) return e;
  return replaceFileViaSide(path, msg, 0600);
}

std::string autoUpdateDeprecationNotice(const base::Environment& env) {
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok()) return "";
  auto text = ReadSmallFile(autoUpdateStateDir(loaded->config) + "/deprecation-message",
                            kMaxDeprecationMessage * 4);
  if (!text.ok()) return "";
  std::string_view msg = strings::TrimSpace(*text);
  if (msg.empty() || !safeAutoUpdateDeprecationMessage(msg)) return "";
  return "Warning: " + std::string(kProduct) + " is deprecated.\n" + std::string(msg) + "\n";
}

bool autoUpdateCheckDue(Clock::time_point now, const autoUpdateConfig& c) {
  Clock::time_point stamp;
  if (!ModTime(autoUpdateStateDir(c) + "/last-update-check", &stamp)) return true;
  return now - stamp >= kCheckInterval;
}

AutoUpdateLock acquireAutoUpdateLock(Clock::time_point now, const autoUpdateConfig& c) {
  AutoUpdateLock lock;
  if (cliutil::MkdirAll(autoUpdateStateDir(c), 0755)) return lock;
  std::string path = autoUpdateStateDir(c) + "/update.lock";
  auto create = [&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
  };
  bool ok = create();
  if (!ok) {
    Clock::time_point m;
    if (ModTime(path, &m, false) && now - m > kLockStale) {
      unlink(path.c_str());
      ok = create();
    }
  }
  if (!ok) return lock;
  lock.taken = true;
  lock.release = [path] { unlink(path.c_str()); };
  return lock;
}

Error touchAutoUpdateState(const autoUpdateConfig& c) {
  if (Error e = cliutil::MkdirAll(autoUpdateStateDir(c), 0755)) return e;
  std::string path = autoUpdateStateDir(c) + "/last-update-check";
  std::string text = textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Clock::now())) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  int err = base::WriteAll(fd, text);
  close(fd);
  if (err != 0) return Error::Format("write %s: %s", path, base::ErrnoText(err));
  return Error();
}

void sweepStaleAutoUpdateTemps(Clock::time_point now, const autoUpdateConfig& c) {
  auto sweep = [&](const std::string& dir, std::string_view prefix, std::string_view suffix, bool dirs_only) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> doomed;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name.substr(0, prefix.size()) != prefix) continue;
      if (name.size() < prefix.size() + suffix.size() ||
          name.substr(name.size() - suffix.size()) != suffix) {
        continue;
      }
      std::string path = dir + "/" + std::string(name);
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      if (dirs_only && !S_ISDIR(st.st_mode)) continue;
      Clock::time_point m;
      if (!ModTime(path, &m, false)) continue;
      if (now - m >= kTempStale) doomed.push_back(path);
    }
    closedir(d);
    for (const auto& p : doomed) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  };
  sweep(autoUpdateStateDir(c), ".download-", ".tar.gz", false);
  sweep(autoUpdateStagingDir(c), ".update-", "", true);
}

Error defaultStartAutoUpdateHelper(const std::string& exe, const std::vector<std::string>& args,
                                   const base::Environment& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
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
  AutoUpdateLock lock = acquireAutoUpdateLock(Clock::now(), c);
  if (!lock.taken) return;
  (void)touchAutoUpdateState(c);
  sweepStaleAutoUpdateTemps(Clock::now(), c);
  struct Finish {
    const autoUpdateConfig& c;
    AutoUpdateLock& lock;
    ~Finish() {
      (void)touchAutoUpdateState(c);
      lock.release();
    }
  } finish{c, lock};

  auto fetched = fetchAutoUpdateManifest(c.manifestURL, c.releaseBase, env.Get("SSL_CERT_FILE"));
  if (!fetched.ok()) return;
  const autoUpdateManifest& m = fetched->manifest;
  (void)cacheAutoUpdateDeprecation(m.DeprecationMessage, c);
  if (!shouldApplyAutoUpdateManifest(kProduct, s.autoUpdateVersion, m)) return;
  const autoUpdateArtifact* artifact = autoUpdateArtifactForPlatform(m);
  if (artifact == nullptr) return;
  if (!autoUpdateNameAvailable(m.BinaryName, c)) return;
  auto dir = downloadAutoUpdate(fetched->finalURL, m.Version, m.BinaryName, c, *artifact, env.Get("SSL_CERT_FILE"));
  if (!dir.ok()) return;
  if (activateAutoUpdate(*dir, m.BinaryName, m.SkillName, std::string(kProduct), c, env)) return;
  if (m.BinaryName != kProduct) (void)config::RemoveDefaultData(env);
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
