#include "internal/selfupdate/activate.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/release.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::selfupdate {
namespace {

using trustedfs::Folder;

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the skill folder carries this installation's owner marker (a
// regular file of this user or root, its text trimmed).
bool OwnedMarker(const Folder& skill, const autoUpdateConfig& c) {
  auto text = skill.ReadFile(".kelvrin-owner", 4096, trustedfs::Fit::kThisUserOrRoot);
  return text.ok() && strings::TrimSpace(*text) == c.ownershipID;
}

// The folder at `name` in `dir`: entered where it is one (never through a
// link), and where a link is at the name, the folder at the end of its
// links, which a walk of its path follows and checks, entered from the
// folder the walk ends in. Its name there into `*end`.
Result<Folder> EntryFolder(const Folder& dir, const std::string& name, std::string* end) {
  *end = name;
  auto st = dir.Stat(name);
  if (!st.ok()) return trustedfs::Retold(st.error(), dir.Shown(name), dir.Shown(name), "open");
  if (!S_ISLNK(st->st_mode)) return dir.Sub(name);
  auto place = trustedfs::FilePlace::Find(dir.Shown(name), {.existing = true});
  if (!place.ok()) return place.error();
  *end = place->name;
  return place->folder.Sub(*end);
}

// Whether `name` in `dir` is a skill folder of this installation (or a link
// that leads to one).
bool OwnedEntry(const Folder& dir, const std::string& name, const autoUpdateConfig& c) {
  std::string end;
  auto skill = EntryFolder(dir, name, &end);
  return skill.ok() && OwnedMarker(*skill, c);
}

// The temporary folders of the skill folders, each this prefix and six
// letters or digits: a copy under way, renamed to the skill once whole,
// and a skill folder renamed as its removal begins (the removal can then
// stop anywhere, its owner marker gone before the rest, and what is left
// is still known by its name). What a run cut short left of either goes
// with the sweep of the skill folders (sweepAutoUpdateSkillLeftovers).
constexpr std::string_view kSkillCopyPrefix = ".skill-";
constexpr std::string_view kRemovedSkillPrefix = ".kelvrin-removed-";

// Removes the skill `name` in `dir`, a link or file at once. A folder is
// disowned in one step first, renamed to a name of its own: the removal
// can then stop anywhere (its owner marker may go before the rest) and
// what is left is still known as ours, by that name. Nothing there is no
// error.
Error RemoveSkillEntry(const Folder& dir, const std::string& name) {
  auto st = dir.Stat(name);
  if (!st.ok()) {
    if (st.error().Is(trustedfs::ErrNoSuchFile())) return Error();
    return trustedfs::Retold(st.error(), dir.Shown(name), dir.Shown(name), "remove");
  }
  if (!S_ISDIR(st->st_mode)) return dir.Remove(name);
  // Held from before it takes the leftover's name until it is gone: no
  // sweep takes it from under this removal.
  const base::OwnedFd held = trustedfs::HoldFolder(dir, name);
  int err = 0;
  const std::string aside = trustedfs::MakeRandomName(
      kRemovedSkillPrefix, "", [&](const std::string& n) { return trustedfs::ErrnoOf(dir.RenameToNew(name, n)); },
      &err);
  if (aside.empty()) {
    return Error::Format("rename %s: %s", dir.Shown(name), base::ErrnoText(err));
  }
  return trustedfs::RemoveTree(dir, aside);
}

// Puts a link to `target` at `name` in `dir`: made beside it and renamed
// over it, so that the name always leads somewhere. With `over_folder`, a
// folder (or file) at the name is removed first; otherwise only a link or
// file is replaced.
Error PutLinkAt(const Folder& dir, const std::string& name, const std::string& target, bool over_folder) {
  const std::string side = name + ".new";
  (void)dir.Remove(side);
  if (Error e = dir.MakeLink(side, target)) return e;
  auto st = dir.Stat(name);
  if (over_folder && st.ok() && !S_ISLNK(st->st_mode)) {
    if (Error e = RemoveSkillEntry(dir, name)) {
      (void)dir.Remove(side);
      return e;
    }
  }
  if (Error e = dir.Rename(side, name)) {
    (void)dir.Remove(side);
    return e;
  }
  return Error();
}

// Copies the regular file `name` of `src` to `dst` with its mode, both
// opened from their folders (a FIFO put in its place is not waited on, and
// is no regular file).
Error CopyFileAt(const Folder& src, const Folder& dst, const std::string& name) {
  const std::string s = src.Shown(name);
  const std::string t = dst.Shown(name);
  struct stat st {};
  auto in = src.OpenFile(name, trustedfs::Fit::kThisUserOrRoot, &st);
  if (!in.ok()) return in.error();
  auto out = dst.CreateFile(name, st.st_mode & 0777);
  if (!out.ok()) return out.error();
  Error err;
  bool write_failed = false;
  if (int cerr = base::CopyAll(in->get(), out->get(), &write_failed)) {
    err = write_failed ? Error::Format("write %s: %s", t, base::ErrnoText(cerr))
                       : Error::Format("read %s: %s", s, base::ErrnoText(cerr));
  }
  if (close(out->Release()) != 0 && !err) err = Error::Format("close %s: %s", t, base::ErrnoText(errno));
  return err;
}

// Copies what is in the folder `src` into `dst`, a folder made for it: every
// folder and file is read and made relative to the folder that holds it,
// never by its path, and no link is followed (a link is no part of a
// skill). A folder at a time, whatever the depth, depth first: the folders
// still to copy are kept as their names from the top and their identities
// (no descriptor per level); the next one is entered from the folder just
// copied when it is in it, and otherwise reached again from the top, one
// name at a time, and must be the one recorded.
Error CopyTreeInto(const Folder& src, const Folder& dst) {
  struct Todo {
    std::vector<std::string> names;  // from the top
    size_t parent;                   // the number of the folder it is in
    dev_t src_dev, dst_dev;
    ino_t src_ino, dst_ino;
  };
  auto same = [](const Folder& f, dev_t dev, ino_t ino) {
    return f.status().st_dev == dev && f.status().st_ino == ino;
  };
  // The folder `names` below `top` (below `from`, which is `skip` names
  // down the way, where given).
  auto reach = [](const Folder& from, const std::vector<std::string>& names, size_t skip) -> Result<Folder> {
    auto at = from.Dup();
    for (size_t i = skip; i < names.size() && at.ok(); i++) at = at->Sub(names[i]);
    return at;
  };
  std::vector<Todo> todo;
  todo.push_back({{}, 0, src.status().st_dev, dst.status().st_dev, src.status().st_ino, dst.status().st_ino});
  Folder cur_src, cur_dst;
  size_t cur = 0, made = 0;  // the number of the folder being copied; the last given
  while (!todo.empty()) {
    const Todo at = std::move(todo.back());
    todo.pop_back();
    const bool below = cur_src.valid() && at.parent == cur;
    auto from = below ? reach(cur_src, at.names, at.names.size() - 1) : reach(src, at.names, 0);
    if (!from.ok()) return from.error();
    auto into = below ? reach(cur_dst, at.names, at.names.size() - 1) : reach(dst, at.names, 0);
    if (!into.ok()) return into.error();
    if (!same(*from, at.src_dev, at.src_ino) || !same(*into, at.dst_dev, at.dst_ino)) {
      return Error::Format("copy %s: moved or replaced during the copy", from->path());
    }
    cur_src = std::move(*from);
    cur_dst = std::move(*into);
    cur = ++made;
    auto names = cur_src.List();
    if (!names.ok()) return trustedfs::Retold(names.error(), cur_src.path(), cur_src.path(), "open");
    for (const trustedfs::FolderName& entry : *names) {
      const std::string& n = entry.name;
      auto found = cur_src.Stat(n);
      if (!found.ok()) return found.error();
      const struct stat& st = *found;
      if (S_ISDIR(st.st_mode)) {
        auto sub_from = cur_src.Sub(n);
        if (!sub_from.ok()) return sub_from.error();
        // Its mode as opened: what is copied is what was checked.
        auto sub_into = cur_dst.MakeSub(n, sub_from->status().st_mode & 0777);
        if (!sub_into.ok()) return sub_into.error();
        Todo next{at.names, cur, sub_from->status().st_dev, sub_into->status().st_dev, sub_from->status().st_ino,
                  sub_into->status().st_ino};
        next.names.push_back(n);
        todo.push_back(std::move(next));
      } else if (S_ISREG(st.st_mode)) {
        if (Error e = CopyFileAt(cur_src, cur_dst, n)) return e;
      } else {
        return Error("skill contains an unsupported file type");
      }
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

std::string installedAutoUpdateName(const autoUpdateConfig& c) {
  // (The system names the running program by its path without links.)
  if (auto exe = executablePath(); exe.ok()) {
    std::string name = Base(*exe);
    if (name != kProduct && ownedAutoUpdateName(name, c)) return name;
  }
  return std::string(kProduct);
}

bool autoUpdateNameAvailable(const std::string& name, const autoUpdateConfig& c) {
  // An unsafe name is never available: it would make a path outside the
  // launcher directory.
  if (!safeAutoUpdateBinaryName(name)) return false;
  // Free where nothing is at the name (a link to nothing is something).
  auto bin = openInstallFolderIfThere(c.launcherDir);
  if (bin.ok() && !bin->valid()) return true;
  if (bin.ok() && bin->Stat(name).error().Is(trustedfs::ErrNoSuchFile())) return true;
  return ownedAutoUpdateName(name, c);
}

namespace {

// The version of `path` when it is the executable `name` in a version
// folder of that name (installRoot/clis/{name}/versions/{version}/{name});
// else "".
std::string VersionOfExecutable(const autoUpdateConfig& c, const std::string& name, std::string_view path) {
  const std::string versions = autoUpdateVersionDir(c, name, "");
  const std::string tail = "/" + name;
  if (path.size() <= versions.size() + tail.size() || !path.starts_with(versions) || !path.ends_with(tail)) {
    return "";
  }
  std::string version(path.substr(versions.size(), path.size() - versions.size() - tail.size()));
  return safeAutoUpdateVersion(version) ? version : "";
}

}  // namespace

std::optional<autoUpdateRelease> liveAutoUpdateRelease(const autoUpdateConfig& c) {
  auto pending = readPendingAutoUpdate(c);
  if (!pending.ok()) return std::nullopt;
  if (pending->has_value()) return autoUpdateRelease{(*pending)->binaryName, (*pending)->version};
  const std::string name = installedAutoUpdateName(c);
  if (!ownedAutoUpdateName(name, c)) return std::nullopt;
  if (auto bin = Folder::Open(c.launcherDir); bin.ok()) {
    if (auto target = bin->ReadLink(name); target.ok()) {
      if (std::string v = VersionOfExecutable(c, name, *target); !v.empty()) return autoUpdateRelease{name, v};
    }
  }
  // (The system names the running program by its path without links.)
  if (auto exe = executablePath(); exe.ok()) {
    if (std::string v = VersionOfExecutable(c, name, *exe); !v.empty()) return autoUpdateRelease{name, v};
  }
  return std::nullopt;
}

bool autoUpdateVersionLive(const autoUpdateConfig& c, const std::string& name, const std::string& version) {
  // Told by the folders themselves, whatever path the launcher names them
  // by: the folder its links end in against the version folder.
  auto launched = trustedfs::FilePlace::Find(c.launcherDir + "/" + name, {.existing = true});
  if (!launched.ok()) return false;
  auto versions = openInstallFolderIfThere(autoUpdateVersionDir(c, name, ""));
  if (!versions.ok() || !versions->valid()) return false;
  auto st = versions->Stat(version);
  const struct stat& held = launched->folder.status();
  return st.ok() && st->st_dev == held.st_dev && st->st_ino == held.st_ino;
}

Error replaceAutoUpdateLauncher(const std::string& versionDir, const std::string& name,
                                const autoUpdateConfig& c) {
  auto dir = Folder::Open(c.launcherDir, 0755);
  if (!dir.ok()) return dir.error();
  return PutLinkAt(*dir, name, versionDir + "/" + name, false);
}

SkillOwnership managedAutoUpdateSkill(const std::string& path, const std::string& skill,
                                      const autoUpdateConfig& c) {
  auto place = trustedfs::FilePlace::Find(path, {.follow_last = false});
  if (!place.ok()) return {false, !place.error().Is(trustedfs::ErrNoSuchFile())};
  if (!place->exists) return {false, false};
  // A link is ours only where it leads to a folder of the skill's name.
  std::string end;
  auto folder = EntryFolder(place->folder, place->name, &end);
  return {folder.ok() && (!S_ISLNK(place->status.st_mode) || end == skill) && OwnedMarker(*folder, c), true};
}

namespace {

// The folder that is to hold the skill at `dest` (made where missing), and
// its name there: what is at the name is replaced, a link too.
Result<trustedfs::FilePlace> SkillPlace(const std::string& dest) {
  return trustedfs::FilePlace::Find(dest, {.follow_last = false, .make_folders = 0755});
}

// Copies the tree at `source` to `name` in `dir`, in place of what is
// there: into a temporary folder beside it first, renamed once whole.
Error CopyTreeTo(const std::string& source, const Folder& dir, const std::string& name) {
  auto tmp = dir.MakeTempSub(kSkillCopyPrefix);
  if (!tmp.ok()) return tmp.error();
  RemoveAtExit cleanup{dir, *tmp};
  // Held while the copy is made in it: no sweep takes it meanwhile.
  const base::OwnedFd held = trustedfs::HoldFolder(dir, *tmp);
  // Into a folder of mode 0700 made here: no one else makes names in it.
  auto into = dir.Sub(*tmp);
  if (!into.ok()) return into.error();
  auto from = Folder::Open(source);
  if (!from.ok()) return from.error();
  if (Error e = CopyTreeInto(*from, *into)) return e;
  if (Error e = RemoveSkillEntry(dir, name)) return e;
  if (Error e = dir.Rename(*tmp, name)) return e;
  cleanup.armed = false;
  return Error();
}

}  // namespace

Error replaceAutoUpdateSkillPath(const std::string& source, const std::string& dest) {
  auto place = SkillPlace(dest);
  if (!place.ok()) return place.error();
  if (!PutLinkAt(place->folder, place->name, source, true)) return Error();
  return CopyTreeTo(source, place->folder, place->name);
}

Error copyAutoUpdateTree(const std::string& source, const std::string& dest) {
  auto place = SkillPlace(dest);
  if (!place.ok()) return place.error();
  return CopyTreeTo(source, place->folder, place->name);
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
  // Each walked as a folder is (its links followed where trusted); the
  // same folder is the same file of the same file system.
  auto fa = Folder::Open(a);
  auto fb = Folder::Open(b);
  return fa.ok() && fb.ok() && fa->status().st_dev == fb->status().st_dev &&
         fa->status().st_ino == fb->status().st_ino;
}

void linkAutoUpdateSkillToDetectedAgents(const std::string& skill, const std::string& installed,
                                         const autoUpdateConfig& c, const base::Environment& env) {
  for (const auto& home : autoUpdateAgentHomes(env)) {
    // An agent is there where its home folder is.
    if (!Folder::Open(home).ok()) continue;
    const std::string agentPath = home + "/skills/" + skill;
    if (sameAutoUpdatePath(agentPath, installed)) continue;
    auto skills = openInstallFolderIfThere(home + "/skills", NoFolderWhere::kNothingOrNoFolder);
    if (!skills.ok()) continue;
    if (skills->valid() && skills->Stat(skill).ok()) {
      if (!OwnedEntry(*skills, skill, c)) continue;  // the user's own: left alone
      if (RemoveSkillEntry(*skills, skill)) continue;
    }
    (void)replaceAutoUpdateSkillPath(installed, agentPath);
  }
}

Error installAutoUpdateSkill(const std::string& versionDir, const std::string& skill,
                             const autoUpdateConfig& c, const base::Environment& env) {
  if (skill.empty()) return Error();
  if (!safeAutoUpdateSkillName(skill)) return Error("manifest has an unsafe skill name");
  std::string source = versionDir + "/skills/" + skill;
  auto bundled = openInstallFolderIfThere(source);
  if (!bundled.ok()) return bundled.error();
  if (!bundled->valid()) return Error::Format("stat %s/SKILL.md: %s", source, base::ErrnoText(ENOENT));
  if (auto st = bundled->Stat("SKILL.md"); !st.ok()) {
    return trustedfs::Retold(st.error(), bundled->Shown("SKILL.md"), source + "/SKILL.md");
  }
  if (!OwnedMarker(*bundled, c)) return Error("bundled skill has invalid ownership metadata");
  std::string dest = c.skillsDir + "/" + skill;
  SkillOwnership own = managedAutoUpdateSkill(dest, skill, c);
  if (own.exists && !own.owned) return Error("the updated skill name is already occupied by another installation");
  if (Error e = replaceAutoUpdateSkillPath(source, dest)) return e;
  linkAutoUpdateSkillToDetectedAgents(skill, dest, c, env);
  return Error();
}

namespace {

// The folders that hold the installation's skills: the skills directory,
// then the agents' skill folders.
std::vector<std::string> SkillFolders(const autoUpdateConfig& c, const base::Environment& env) {
  std::vector<std::string> dirs{c.skillsDir};
  for (const auto& h : autoUpdateAgentHomes(env)) dirs.push_back(h + "/skills");
  return dirs;
}

}  // namespace

void sweepAutoUpdateSkillLeftovers(Clock::time_point changed_by, const autoUpdateConfig& c,
                                   const base::Environment& env) {
  for (const auto& dir : SkillFolders(c, env)) {
    auto folder = openInstallFolderIfThere(dir, NoFolderWhere::kNothingOrNoFolder);
    if (!folder.ok() || !folder->valid()) continue;
    (void)trustedfs::SweepLeftovers(*folder, {.named =
                                                  [](std::string_view name) {
                                                    return trustedfs::IsTempName(name, kSkillCopyPrefix) ||
                                                           trustedfs::IsTempName(name, kRemovedSkillPrefix);
                                                  },
                                              .folders = true,
                                              .changed_by = changed_by});
  }
}

Error removeOtherOwnedAutoUpdateSkills(const std::string& keep, const autoUpdateConfig& c,
                                       const base::Environment& env) {
  const std::vector<std::string> dirs = SkillFolders(c, env);
  // Ownership is decided for every entry before anything is removed: an
  // agent's link into the skills directory can only prove its marker while
  // the installed skill is still there.
  std::vector<Folder> folders;
  std::vector<std::pair<size_t, std::string>> doomed;  // a folder's index, a name in it
  for (const auto& dir : dirs) {
    // Never waiting on what is there (nothing is opened but folders), and
    // anything that is not a folder (a file, a FIFO, a link to nothing)
    // holds no skill, as a missing folder holds none.
    // A folder this user cannot list (root's, made by a run under sudo, or
    // the user's own at mode 000) is passed over alike: nothing in it can
    // be told ours, and the rest goes on without it.
    auto folder = openInstallFolderIfThere(dir, NoFolderWhere::kNothingOrNoFolder);
    if (!folder.ok()) return folder.error();
    if (!folder->valid()) continue;
    auto names = folder->List();
    if (!names.ok()) {
      const int err = trustedfs::ErrnoOf(names.error());
      if (err == EACCES || err == EPERM) continue;
      return trustedfs::Retold(names.error(), folder->path(), dir, "open");
    }
    for (const trustedfs::FolderName& e : *names) {
      if (e.name != keep && OwnedEntry(*folder, e.name, c)) doomed.emplace_back(folders.size(), e.name);
    }
    folders.push_back(std::move(*folder));
  }
  // The agents' entries first: while the installed skills stay, an agent's
  // link into them keeps proving its marker, so a removal cut short is
  // taken up again by the next one.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    if (Error e = RemoveSkillEntry(folders[it->first], it->second)) return e;
  }
  return Error();
}

namespace {

// The parts of a command name, each removed only while the name is owned:
// its sidecar, which proves that, goes last.
Error RemoveOwnedLauncher(const std::string& name, const autoUpdateConfig& c) {
  auto bin = Folder::Open(c.launcherDir);
  if (!bin.ok()) return bin.error();
  return bin->Remove(name);
}

Error RemoveOwnedVersions(const std::string& name, const autoUpdateConfig& c) {
  auto clis = openInstallFolderIfThere(c.installRoot + "/clis");
  if (!clis.ok()) return clis.error();
  return clis->valid() ? trustedfs::RemoveTree(*clis, name) : Error();
}

Error RemoveOwnedSidecar(const std::string& name, const autoUpdateConfig& c) {
  auto bin = Folder::Open(c.launcherDir);
  if (!bin.ok()) return bin.error();
  return bin->Remove(name + ".kelvrin-update");
}

// Whether the launcher `name` is a link to `target`.
bool LauncherLeadsTo(const autoUpdateConfig& c, const std::string& name, const std::string& target) {
  auto bin = Folder::Open(c.launcherDir);
  if (!bin.ok()) return false;
  auto leads = bin->ReadLink(name);
  return leads.ok() && *leads == target;
}

// Whether anything is at the launcher `name` (a link to nothing too); a
// launcher folder that cannot be looked in may hold one.
bool NameHasLauncher(const autoUpdateConfig& c, const std::string& name) {
  auto bin = openInstallFolderIfThere(c.launcherDir);
  if (!bin.ok()) return true;
  if (!bin->valid()) return false;
  return !bin->Stat(name).error().Is(trustedfs::ErrNoSuchFile());
}

// Whether the staged executable is there, a regular file.
Error StagedExecutable(const std::string& versionDir, const std::string& name) {
  auto dir = Folder::Open(versionDir);
  if (!dir.ok()) return dir.error();
  auto st = dir->Stat(name);
  if (!st.ok() || !S_ISREG(st->st_mode)) {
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
        if (!LauncherLeadsTo(c, a.binaryName, target)) {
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
      // After a change of name, the configuration, keyring entries,
      // database and cache kept under the old name go (what cannot be
      // removed is left), before the new name has a launcher: the new
      // name uses the same places, and what is there once it could run is
      // its own, whenever this step is taken up again. (Until then only
      // the old name runs, and what it saves is the old name's.)
      [&] {
        if (renamed && !NameHasLauncher(c, a.binaryName)) (void)config::RemoveDefaultData(env);
        return Error();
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
  // Under the checks' lock no copy or removal of this installation's is
  // under way: what they left goes, all but what changed a moment ago.
  sweepAutoUpdateSkillLeftovers(Clock::now() - trustedfs::kFreshTempAge, c, env);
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
  auto states = openInstallFolderIfThere(c.installRoot + "/.kelvrin-state");
  if (!states.ok()) return states.error();
  return states->valid() ? trustedfs::RemoveTree(*states, c.ownershipID) : Error();
}

Error uninstallAutoUpdate(const base::Environment& env) {
  auto loaded = loadAutoUpdateConfig(env);
  if (!loaded.ok()) return Error("this executable is not an kelvrin-managed installation");
  if (!ownedAutoUpdateName(installedAutoUpdateName(loaded->config), loaded->config)) {
    return Error("the installed launcher is not owned by this CLI");
  }
  // Under the checks' lock, held until the state folder (the lock's file
  // with it) is gone: a check under way finishes first, and one that
  // takes the lock after finds nothing of the installation to go on with.
  auto lock = waitForAutoUpdateLock(loaded->config);
  if (!lock.ok()) return lock.error();
  return removeAutoUpdateInstallation(loaded->config, env);
}

}  // namespace kelvrin::selfupdate
