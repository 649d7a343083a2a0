#include "internal/selfupdate/activate.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/config/config.h"
#include "internal/selfupdate/manifest.h"

namespace kelvrin::selfupdate {
namespace {

using trustedfs::Folder;

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Lexists(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  return lstat(path.c_str(), st ? st : &tmp) == 0;
}

// The owner marker of a skill directory (read through trusted links, only
// from a regular file), trimmed.
bool ReadOwner(const std::string& dir, std::string* out) {
  auto text = trustedfs::ReadTrustedFile(dir + "/.kelvrin-owner", nullptr, 4096);
  if (!text.ok()) return false;
  *out = std::string(strings::TrimSpace(*text));
  return true;
}

bool OwnedMarker(const std::string& dir, const autoUpdateConfig& c) {
  std::string owner;
  return ReadOwner(dir, &owner) && owner == c.ownershipID;
}

// Puts a link to `target` at `name` in `dir`: made beside it and renamed
// over it, so that the name always leads somewhere. With `over_folder`, a
// folder (or file) at the name is removed first; otherwise only a link or
// file is replaced.
Error PutLinkAt(const Folder& dir, const std::string& name, const std::string& target, bool over_folder) {
  const std::string side = name + ".new";
  unlinkat(dir.fd(), side.c_str(), 0);
  int rc;
  do {
    rc = symlinkat(target.c_str(), dir.fd(), side.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Format("symlink %s %s: %s", target, dir.Shown(side), base::ErrnoText(errno));
  struct stat st {};
  if (over_folder && dir.Stat(name, &st) && !S_ISLNK(st.st_mode)) {
    if (Error e = dir.RemoveTree(name)) {
      unlinkat(dir.fd(), side.c_str(), 0);
      return e;
    }
  }
  if (renameat(dir.fd(), side.c_str(), dir.fd(), name.c_str()) != 0) {
    int err = errno;
    unlinkat(dir.fd(), side.c_str(), 0);
    return Error::Format("rename %s %s: %s", dir.Shown(side), dir.Shown(name), base::ErrnoText(err));
  }
  return Error();
}

// Copies the regular file `name` of `src` to `dst`, mode `perm`, both
// opened from their folders (a FIFO put in its place is not waited on, and
// is no regular file).
Error CopyFileAt(const Folder& src, const Folder& dst, const std::string& name) {
  const std::string s = src.Shown(name);
  const std::string t = dst.Shown(name);
  int in = openat(src.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return Error::Format("open %s: %s", s, base::ErrnoText(errno));
  base::OwnedFd owned_in(in);
  struct stat st {};
  if (fstat(in, &st) != 0) return Error::Format("fstat %s: %s", s, base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("skill contains an unsupported file type");
  const mode_t perm = st.st_mode & 0777;
  int out = openat(dst.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (out < 0) return Error::Format("open %s: %s", t, base::ErrnoText(errno));
  Error err;
  bool write_failed = false;
  if (int cerr = base::CopyAll(in, out, &write_failed)) {
    err = write_failed ? Error::Format("write %s: %s", t, base::ErrnoText(cerr))
                       : Error::Format("read %s: %s", s, base::ErrnoText(cerr));
  }
  if (close(out) != 0 && !err) err = Error::Format("close %s: %s", t, base::ErrnoText(errno));
  return err;
}

// Copies what is in the folder `src` into `dst`, a folder made for it: every
// folder and file is read and made relative to the folder that holds it,
// never by its path, and no link is followed (a link is no part of a
// skill).
Error CopyTreeInto(const Folder& src, const Folder& dst) {
  std::vector<trustedfs::FolderName> names;
  if (int err = trustedfs::ListFolderNames(src.fd(), &names)) {
    return Error::Format("open %s: %s", src.path(), base::ErrnoText(err));
  }
  for (const trustedfs::FolderName& entry : names) {
    const std::string& n = entry.name;
    struct stat st {};
    if (!src.Stat(n, &st)) return Error::Format("lstat %s: %s", src.Shown(n), base::ErrnoText(errno));
    if (S_ISDIR(st.st_mode)) {
      auto from = src.Sub(n);
      if (!from.ok()) return from.error();
      // Its mode as opened: what is copied is what was checked.
      if (fstat(from->fd(), &st) != 0) return Error::Format("fstat %s: %s", from->path(), base::ErrnoText(errno));
      if (mkdirat(dst.fd(), n.c_str(), st.st_mode & 0777) != 0) {
        return Error::Format("mkdir %s: %s", dst.Shown(n), base::ErrnoText(errno));
      }
      auto sub = dst.Sub(n);
      if (!sub.ok()) return sub.error();
      if (Error e = CopyTreeInto(*from, *sub)) return e;
    } else if (S_ISREG(st.st_mode)) {
      if (Error e = CopyFileAt(src, dst, n)) return e;
    } else {
      return Error("skill contains an unsupported file type");
    }
  }
  return Error();
}

}  // namespace

bool ownedAutoUpdateName(const std::string& name, const autoUpdateConfig& c) {
  if (!safeAutoUpdateBinaryName(name)) return false;
  auto sidecar = readAutoUpdateConfig(c.launcherDir + "/" + name + ".kelvrin-update");
  return sidecar.ok() && sidecar->ownershipID == c.ownershipID;
}

bool autoUpdateNameAvailable(const std::string& name, const autoUpdateConfig& c) {
  // An unsafe name is never available: it would make a path outside the
  // launcher directory.
  if (!safeAutoUpdateBinaryName(name)) return false;
  struct stat st {};
  if (lstat((c.launcherDir + "/" + name).c_str(), &st) != 0 && errno == ENOENT) return true;
  return ownedAutoUpdateName(name, c);
}

Error replaceAutoUpdateLauncher(const std::string& versionDir, const std::string& name,
                                const autoUpdateConfig& c) {
  auto dir = Folder::Open(c.launcherDir, 0755);
  if (!dir.ok()) return dir.error();
  return PutLinkAt(*dir, name, versionDir + "/" + name, false);
}

SkillOwnership managedAutoUpdateSkill(const std::string& path, const std::string& skill,
                                      const autoUpdateConfig& c) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {false, errno != ENOENT};
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return {false, true};
    std::string dir = resolved;
    return {OwnedMarker(dir, c) && Base(dir) == skill, true};
  }
  return {OwnedMarker(path, c), true};
}

Error replaceAutoUpdateSkillPath(const std::string& source, const std::string& dest) {
  auto dir = Folder::Open(cliutil::Dir(dest), 0755);
  if (!dir.ok()) return dir.error();
  if (!PutLinkAt(*dir, Base(dest), source, true)) return Error();
  return copyAutoUpdateTree(source, dest);
}

Error copyAutoUpdateTree(const std::string& source, const std::string& dest) {
  auto dir = Folder::Open(cliutil::Dir(dest), 0755);
  if (!dir.ok()) return dir.error();
  auto tmp = dir->MakeTempSub(".skill-");
  if (!tmp.ok()) return tmp.error();
  RemoveAtExit cleanup{*dir, *tmp};
  char resolved[PATH_MAX];
  if (realpath(source.c_str(), resolved) == nullptr) {
    return Error::Format("realpath %s: %s", source, base::ErrnoText(errno));
  }
  // Into a folder of mode 0700 made here: no one else makes names in it.
  auto into = dir->Sub(*tmp);
  if (!into.ok()) return into.error();
  auto from = Folder::Open(resolved);
  if (!from.ok()) return from.error();
  if (Error e = CopyTreeInto(*from, *into)) return e;
  const std::string name = Base(dest);
  if (Error e = dir->RemoveTree(name)) return e;
  if (renameat(dir->fd(), tmp->c_str(), dir->fd(), name.c_str()) != 0) {
    return Error::Format("rename %s %s: %s", dir->Shown(*tmp), dest, base::ErrnoText(errno));
  }
  cleanup.armed = false;
  return Error();
}

std::vector<std::string> autoUpdateAgentHomes(const base::Environment& env) {
  std::string home = config::HomeDir(env);
  bool have_home = !home.empty() && home[0] == '/';
  std::vector<std::string> raw;
  auto from_env = [&](const char* var, const char* def) {
    if (std::optional<std::string> v = env.Lookup(var)) {
      raw.push_back(*v);
    } else if (have_home) {
      raw.push_back(home + "/" + def);
    }
  };
  from_env("CLAUDE_CONFIG_DIR", ".claude");
  from_env("CODEX_HOME", ".codex");
  for (const char* d : {".cursor", ".gemini", ".copilot", ".codeium/windsurf"}) {
    if (have_home) raw.push_back(home + "/" + d);
  }
  if (std::optional<std::string> xdg = env.Lookup("XDG_CONFIG_HOME")) {
    raw.push_back(*xdg + "/opencode");
  } else if (have_home) {
    raw.push_back(home + "/.config/opencode");
  }
  std::vector<std::string> out;
  for (const auto& h : raw) {
    if (h.empty() || h[0] != '/') continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == h;
    if (!seen) out.push_back(h);
  }
  return out;
}

bool sameAutoUpdatePath(const std::string& a, const std::string& b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (realpath(a.c_str(), ra) == nullptr || realpath(b.c_str(), rb) == nullptr) return false;
  return std::string(ra) == rb;
}

void linkAutoUpdateSkillToDetectedAgents(const std::string& skill, const std::string& installed,
                                         const autoUpdateConfig& c, const base::Environment& env) {
  for (const auto& home : autoUpdateAgentHomes(env)) {
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string agentPath = home + "/skills/" + skill;
    if (sameAutoUpdatePath(agentPath, installed)) continue;
    if (Lexists(agentPath)) {
      if (!OwnedMarker(agentPath, c)) continue;  // the user's own: left alone
      if (trustedfs::RemovePath(agentPath, trustedfs::RemoveKind::kTree)) continue;
    }
    (void)replaceAutoUpdateSkillPath(installed, agentPath);
  }
}

Error installAutoUpdateSkill(const std::string& versionDir, const std::string& skill,
                             const autoUpdateConfig& c, const base::Environment& env) {
  if (skill.empty()) return Error();
  if (!safeAutoUpdateSkillName(skill)) return Error("manifest has an unsafe skill name");
  std::string source = versionDir + "/skills/" + skill;
  struct stat st {};
  if (stat((source + "/SKILL.md").c_str(), &st) != 0) {
    return Error::Format("stat %s/SKILL.md: %s", source, base::ErrnoText(errno));
  }
  if (!OwnedMarker(source, c)) return Error("bundled skill has invalid ownership metadata");
  std::string dest = c.skillsDir + "/" + skill;
  SkillOwnership own = managedAutoUpdateSkill(dest, skill, c);
  if (own.exists && !own.owned) return Error("the updated skill name is already occupied by another installation");
  if (Error e = replaceAutoUpdateSkillPath(source, dest)) return e;
  linkAutoUpdateSkillToDetectedAgents(skill, dest, c, env);
  return Error();
}

Error removeOtherOwnedAutoUpdateSkills(const std::string& keep, const autoUpdateConfig& c,
                                       const base::Environment& env) {
  std::vector<std::string> dirs{c.skillsDir};
  for (const auto& h : autoUpdateAgentHomes(env)) dirs.push_back(h + "/skills");
  // Ownership is decided for every entry before anything is removed: an
  // agent's link into the skills directory can only prove its marker while
  // the installed skill is still there.
  std::vector<std::string> doomed;
  for (const auto& dir : dirs) {
    // Never waiting on what is there: a FIFO is not opened as one, and
    // anything that is not a folder (a file, a FIFO, a link to nothing)
    // holds no skill, as a missing folder holds none.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return Error::Format("open %s: %s", dir, base::ErrnoText(errno));
    }
    base::OwnedFd owned(fd);
    trustedfs::FolderNames names(fd);
    if (!names.opened()) return Error::Format("open %s: %s", dir, base::ErrnoText(names.error()));
    trustedfs::FolderName e;
    while (names.Next(&e)) {
      if (e.name == keep) continue;
      std::string path = dir + "/" + e.name;
      if (OwnedMarker(path, c)) doomed.push_back(path);
    }
  }
  // The agents' entries first: while the installed skills stay, an agent's
  // link into them keeps proving its marker, so a removal cut short is
  // taken up again by the next one.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    if (Error e = trustedfs::RemovePath(*it, trustedfs::RemoveKind::kTree)) return e;
  }
  return Error();
}

namespace {

// The parts of a command name, each removed only while the name is owned:
// its sidecar, which proves that, goes last.
Error RemoveOwnedLauncher(const std::string& name, const autoUpdateConfig& c) {
  auto bin = Folder::Open(c.launcherDir);
  if (!bin.ok()) return bin.error();
  if (unlinkat(bin->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", bin->Shown(name), base::ErrnoText(errno));
  }
  return Error();
}

Error RemoveOwnedVersions(const std::string& name, const autoUpdateConfig& c) {
  return trustedfs::RemovePath(c.installRoot + "/clis/" + name, trustedfs::RemoveKind::kTree);
}

Error RemoveOwnedSidecar(const std::string& name, const autoUpdateConfig& c) {
  auto bin = Folder::Open(c.launcherDir);
  if (!bin.ok()) return bin.error();
  const std::string sidecar = name + ".kelvrin-update";
  if (unlinkat(bin->fd(), sidecar.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", bin->Shown(sidecar), base::ErrnoText(errno));
  }
  return Error();
}

bool LinkLeadsTo(const std::string& link, const std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf && std::string(buf, static_cast<size_t>(n)) == target;
}

// Whether the staged executable is there, a regular file.
Error StagedExecutable(const std::string& versionDir, const std::string& name) {
  auto dir = Folder::Open(versionDir);
  if (!dir.ok()) return dir.error();
  struct stat st {};
  if (!dir->Stat(name, &st) || !S_ISREG(st.st_mode)) {
    return Error::Format("the staged release %s has no executable %s", versionDir, name);
  }
  return Error();
}

}  // namespace

Error removeOwnedAutoUpdateName(const std::string& name, const autoUpdateConfig& c) {
  if (!ownedAutoUpdateName(name, c)) return Error("the installed launcher is not owned by this CLI");
  if (Error e = RemoveOwnedLauncher(name, c)) return e;
  if (Error e = RemoveOwnedVersions(name, c)) return e;
  return RemoveOwnedSidecar(name, c);
}

namespace {

// The finish of an activation, step by step (see activate.h); `steps`
// cuts it short, as a kill would.
Error FinishSteps(const autoUpdateActivation& a, const autoUpdateConfig& c, const base::Environment& env,
                  size_t steps) {
  if (!validAutoUpdateActivation(a)) return Error("invalid activation record");
  const std::string versionDir = autoUpdateVersionDir(c, a.binaryName, a.version);
  const std::string target = versionDir + "/" + a.binaryName;
  const bool renamed = a.binaryName != a.currentName;
  // Whether the old name is still ours to remove: its sidecar goes last.
  auto oldOwned = [&] { return renamed && ownedAutoUpdateName(a.currentName, c); };
  using Step = std::function<Error()>;
  const Step plan[] = {
      [&]() -> Error {
        if (!LinkLeadsTo(c.launcherDir + "/" + a.binaryName, target)) {
          // Not switched yet: what made the activation possible must
          // still hold, or it is given up and the old version stays.
          Error refused = StagedExecutable(versionDir, a.binaryName);
          if (!refused && !autoUpdateNameAvailable(a.binaryName, c)) {
            refused = Error("the updated command name is already occupied by another installation");
          }
          if (refused) {
            (void)clearPendingAutoUpdate(c);
            return refused;
          }
        }
        return writeAutoUpdateConfig(c.launcherDir + "/" + a.binaryName + ".kelvrin-update", c);
      },
      [&] { return replaceAutoUpdateLauncher(versionDir, a.binaryName, c); },
      [&] { return a.forcedFrom.empty() ? Error() : recordForcedAutoUpdate(c, a.forcedFrom, a.payloadSHA256); },
      [&] { return a.skillName.empty() ? Error() : removeOtherOwnedAutoUpdateSkills(a.skillName, c, env); },
      [&] { return oldOwned() ? RemoveOwnedLauncher(a.currentName, c) : Error(); },
      [&] { return oldOwned() ? RemoveOwnedVersions(a.currentName, c) : Error(); },
      [&] { return oldOwned() ? RemoveOwnedSidecar(a.currentName, c) : Error(); },
      // Kept from a manifest only once it is live; a message that cannot
      // be cached is no reason to hold the activation.
      [&] {
        (void)cacheAutoUpdateDeprecation(a.message, c);
        return Error();
      },
      // After a change of name, the configuration, keyring entries,
      // database and cache kept under the old name go (what cannot be
      // removed is left).
      [&] {
        if (renamed) (void)config::RemoveDefaultData(env);
        return Error();
      },
      [&] { return clearPendingAutoUpdate(c); },
  };
  static_assert(sizeof(plan) / sizeof(plan[0]) == kAutoUpdateFinishSteps);
  for (size_t i = 0; i < kAutoUpdateFinishSteps && i < steps; i++) {
    if (Error e = plan[i]()) return e;
  }
  return Error();
}

Error ActivateSteps(const autoUpdateActivation& a, const autoUpdateConfig& c, const base::Environment& env,
                    size_t steps) {
  if (!validAutoUpdateActivation(a)) return Error("invalid activation record");
  if (!autoUpdateNameAvailable(a.binaryName, c)) {
    return Error("the updated command name is already occupied by another installation");
  }
  // A change of name removes the current one once the new one is live:
  // proved ours before anything changes.
  if (a.binaryName != a.currentName && !ownedAutoUpdateName(a.currentName, c)) {
    return Error("the installed launcher is not owned by this CLI");
  }
  const std::string versionDir = autoUpdateVersionDir(c, a.binaryName, a.version);
  if (Error e = StagedExecutable(versionDir, a.binaryName)) return e;
  if (Error e = installAutoUpdateSkill(versionDir, a.skillName, c, env)) return e;
  if (Error e = writePendingAutoUpdate(a, c)) return e;
  return FinishSteps(a, c, env, steps);
}

}  // namespace

Error finishAutoUpdateActivation(const autoUpdateActivation& a, const autoUpdateConfig& c,
                                 const base::Environment& env) {
  return FinishSteps(a, c, env, kAutoUpdateFinishSteps);
}

std::optional<Error> finishPendingAutoUpdate(const autoUpdateConfig& c, const base::Environment& env) {
  auto pending = readPendingAutoUpdate(c);
  if (!pending.ok()) return pending.error();
  if (!pending->has_value()) return std::nullopt;
  return finishAutoUpdateActivation(**pending, c, env);
}

Error activateAutoUpdate(const autoUpdateActivation& a, const autoUpdateConfig& c, const base::Environment& env) {
  return ActivateSteps(a, c, env, kAutoUpdateFinishSteps);
}

Error activateAutoUpdateUpTo(const autoUpdateActivation& a, const autoUpdateConfig& c,
                             const base::Environment& env, size_t steps) {
  return ActivateSteps(a, c, env, steps);
}

Error removeAutoUpdateInstallation(const autoUpdateConfig& c, const base::Environment& env) {
  const std::string name = installedAutoUpdateName(c);
  if (!ownedAutoUpdateName(name, c)) return Error("the installed launcher is not owned by this CLI");
  if (Error e = removeOtherOwnedAutoUpdateSkills("", c, env)) return e;
  // An activation left unfinished may have made a second name live (a
  // change of name whose old name is not yet removed): both are the
  // installation's and go with it.
  std::vector<std::string> names{name};
  if (auto pending = readPendingAutoUpdate(c); pending.ok() && pending->has_value()) {
    for (const std::string* n : {&(*pending)->binaryName, &(*pending)->currentName}) {
      if (*n != name && ownedAutoUpdateName(*n, c)) names.push_back(*n);
    }
  }
  for (const auto& n : names) {
    if (Error e = removeOwnedAutoUpdateName(n, c)) return e;
  }
  auto states = Folder::Open(c.installRoot + "/.kelvrin-state");
  if (!states.ok()) return Lexists(c.installRoot + "/.kelvrin-state") ? states.error() : Error();
  return states->RemoveTree(c.ownershipID);
}

Error uninstallAutoUpdate(const base::Environment& env) {
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok()) return Error("this executable is not an kelvrin-managed installation");
  if (!ownedAutoUpdateName(installedAutoUpdateName(loaded->config), loaded->config)) {
    return Error("the installed launcher is not owned by this CLI");
  }
  return removeAutoUpdateInstallation(loaded->config, env);
}

}  // namespace kelvrin::selfupdate
