#include "internal/trustedfs/path_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"

namespace kelvrin::trustedfs {

namespace {

// The most a record of the user or group database may take before it
// counts as one that cannot be read.
constexpr size_t kMaxRecordBytes = 1u << 20;

// A buffer for a record of the user or group database, of the size the
// system suggests for it (`name`: _SC_GETPW_R_SIZE_MAX or
// _SC_GETGR_R_SIZE_MAX).
std::vector<char> recordBuffer(int name) {
  long size = sysconf(name);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// Reads one record of the user or group database by `read(buffer, size)`,
// a call of the getpwnam_r kind into the caller's record: where the record
// does not fit (ERANGE), `buf` is doubled and the same record read again,
// up to kMaxRecordBytes. The call's answer (0, or an errno).
template <typename Read>
int readRecord(std::vector<char>& buf, Read read) {
  int err;
  while ((err = read(buf.data(), buf.size())) == ERANGE && buf.size() < kMaxRecordBytes) buf.resize(buf.size() * 2);
  return err;
}

}  // namespace

bool ThisUserOrRoot(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string OwnerName(uid_t uid) {
  std::vector<char> buf = recordBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  readRecord(buf, [&](char* b, size_t n) { return getpwuid_r(uid, &pw, b, n, &found); });
  if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string OwnerText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::string name = OwnerName(uid);
  return name == text ? text : text + ", " + name;
}

namespace {

// True for a user other than this one and root.
bool otherUser(uid_t uid) { return uid != 0 && uid != geteuid(); }

// Whether the user named `name` (a member listed by a group) may be
// another user: one the user database knows by another uid, or does not
// know at all.
bool otherMember(const char* name) {
  std::vector<char> buf = recordBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int err = readRecord(buf, [&](char* b, size_t n) { return getpwnam_r(name, &pw, b, n, &found); });
  return err != 0 || found == nullptr || otherUser(found->pw_uid);
}

// What the databases answered in this command: each group's answer, and
// the primary groups of the users other than this one and root (the user
// database read once to its end for all of them). One lock for both: the
// iteration of the user database is one for the whole process too.
struct GroupAnswers {
  std::mutex mu;
  std::map<gid_t, bool> holds;
  bool primaries_read = false;
  bool primaries_unreadable = false;  // not read to its end: any may be
  std::set<gid_t> primaries;
  int reads = 0;
};
GroupAnswers& groupAnswers() {
  static GroupAnswers* answers = new GroupAnswers;
  return *answers;
}

// Reads the primary groups of the users other than this one and root
// into `a`, once (its lock held).
void readPrimaryGroups(GroupAnswers& a) {
  if (a.primaries_read) return;
  a.primaries_read = true;
  ++a.reads;
  std::vector<char> buf = recordBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  setpwent();
  for (;;) {
    const int err = readRecord(buf, [&](char* b, size_t n) { return getpwent_r(&pw, b, n, &found); });
    if (err == ENOENT) break;  // the end
    if (err != 0 || found == nullptr) {
      a.primaries_unreadable = true;
      break;
    }
    if (otherUser(found->pw_uid)) a.primaries.insert(found->pw_gid);
  }
  endpwent();
}

// Whether the group `gid` lists as its member a user other than this one
// and root; true too where its record cannot be read.
bool otherListedMember(gid_t gid) {
  std::vector<char> buf = recordBuffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr {};
  struct group* found = nullptr;
  const int err = readRecord(buf, [&](char* b, size_t n) { return getgrgid_r(gid, &gr, b, n, &found); });
  // A group the database knows nothing of lists no members (only a user's
  // primary group can then be it); one that cannot be read may list any.
  if (err != 0 && err != ENOENT && err != ESRCH) return true;
  if (found != nullptr && found->gr_mem != nullptr) {
    for (char** member = found->gr_mem; *member != nullptr; ++member) {
      if (otherMember(*member)) return true;
    }
  }
  return false;
}

// What the access ACL of the folder open as `fd` holds ("" for none: no
// ACL, or a file system without them); false where it cannot be read.
bool readAccessAcl(int fd, std::string* out) {
  static constexpr const char* kName = "system.posix_acl_access";
  out->clear();
  // An O_PATH descriptor has no extended attributes of its own: the folder
  // is opened from it where this user can read it, else reached through
  // its link of /proc, which looks up no name on the way.
  int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
  auto get = [&](void* value, size_t size) -> ssize_t {
    return readable >= 0 ? fgetxattr(readable, kName, value, size) : getxattr(by_proc.c_str(), kName, value, size);
  };
  bool ok = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      ok = errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
      break;
    }
    out->resize(static_cast<size_t>(size));
    const ssize_t n = get(out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      ok = true;
      break;
    }
    if (errno != ERANGE) break;  // ERANGE: it grew meanwhile
  }
  if (readable >= 0) close(readable);
  if (!ok) out->clear();
  return ok;
}

uint32_t littleEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Who other than the owner the access ACL `acl` lets write, its mask
// granting write (as the folder's group bits show): kNone, kGroup (its own
// group, `gid`, which can hold another user) or kAcl. An ACL that does not
// read as one counts as granting write.
OtherWriters aclWriters(std::string_view acl, gid_t gid) {
  const auto* p = reinterpret_cast<const unsigned char*>(acl.data());
  constexpr size_t kHeader = sizeof(posix_acl_xattr_header);
  constexpr size_t kEntry = sizeof(posix_acl_xattr_entry);
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0 ||
      littleEndian(p, 4) != POSIX_ACL_XATTR_VERSION) {
    return OtherWriters::kAcl;
  }
  OtherWriters found = OtherWriters::kNone;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    const uint32_t tag = littleEndian(p + at, 2);
    const uint32_t perm = littleEndian(p + at + 2, 2);
    const uint32_t id = littleEndian(p + at + 4, 4);
    if ((perm & ACL_WRITE) == 0) continue;
    switch (tag) {
      case ACL_USER:
        if (otherUser(static_cast<uid_t>(id))) return OtherWriters::kAcl;
        break;
      case ACL_GROUP:
        if (GroupHoldsOtherUser(static_cast<gid_t>(id))) return OtherWriters::kAcl;
        break;
      case ACL_GROUP_OBJ:
        if (GroupHoldsOtherUser(gid)) found = OtherWriters::kGroup;
        break;
      case ACL_USER_OBJ:
      case ACL_MASK:
      case ACL_OTHER:  // the mode's own bits, looked at before
        break;
      default:
        return OtherWriters::kAcl;
    }
  }
  return found;
}

}  // namespace

bool GroupHoldsOtherUser(gid_t gid) {
  GroupAnswers& a = groupAnswers();
  std::lock_guard<std::mutex> lock(a.mu);
  if (auto known = a.holds.find(gid); known != a.holds.end()) return known->second;
  bool holds = otherListedMember(gid);
  if (!holds) {
    readPrimaryGroups(a);
    holds = a.primaries_unreadable || a.primaries.count(gid) != 0;
  }
  a.holds.emplace(gid, holds);
  return holds;
}

void ForgetGroupAnswers() {
  GroupAnswers& a = groupAnswers();
  std::lock_guard<std::mutex> lock(a.mu);
  a.holds.clear();
  a.primaries.clear();
  a.primaries_read = false;
  a.primaries_unreadable = false;
}

int UserDatabaseReads() {
  GroupAnswers& a = groupAnswers();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.reads;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf = recordBuffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr {};
  struct group* found = nullptr;
  readRecord(buf, [&](char* b, size_t n) { return getgrgid_r(gid, &gr, b, n, &found); });
  if (found != nullptr && found->gr_name != nullptr && found->gr_name[0] != '\0') return found->gr_name;
  return "gid " + std::to_string(gid);
}

OtherWriters OthersCanWrite(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return OtherWriters::kAll;
  // With an ACL that names users or groups the group bits are its mask,
  // which every such entry is limited by: without them, none but the
  // owner writes.
  if ((st.st_mode & S_IWGRP) == 0) return OtherWriters::kNone;
  std::string acl;
  if (!readAccessAcl(fd, &acl)) return OtherWriters::kAcl;
  if (!acl.empty()) return aclWriters(acl, st.st_gid);
  return GroupHoldsOtherUser(st.st_gid) ? OtherWriters::kGroup : OtherWriters::kNone;
}

bool ForeignInSharedFolder(int fd, const struct stat& folder, uid_t owner) {
  return (folder.st_mode & S_ISVTX) != 0 && owner != geteuid() && owner != folder.st_uid &&
         OthersCanWrite(fd, folder) != OtherWriters::kNone;
}

LinkWalk::LinkWalk(LinkWalk&& other) noexcept { *this = std::move(other); }

LinkWalk& LinkWalk::operator=(LinkWalk&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) close(folder_);
    outcome = other.outcome;
    error = other.error;
    path = std::move(other.path);
    kind = other.kind;
    part = std::move(other.part);
    part_owner = other.part_owner;
    part_group = other.part_group;
    folder_ = std::exchange(other.folder_, -1);
    name = std::move(other.name);
    last = other.last;
    open_descriptor = other.open_descriptor;
  }
  return *this;
}

LinkWalk::~LinkWalk() {
  if (folder_ >= 0) close(folder_);
}

namespace {

constexpr int kMaxLinks = 40;
// How often a folder the walk made is made again when it is gone before it
// could be opened (a removal racing the walk), before the walk gives up.
constexpr int kMakeTries = 1000;


// `name` in the folder reached as `dir` ("" for the working folder).
std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The names of `path` that a walk looks up, in reverse order (the next at
// the back), after those already in `parts`: empty names and "." look
// nothing up.
void pushParts(std::string_view path, std::vector<std::string>* parts) {
  std::vector<std::string> mine;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") mine.emplace_back(name);
    start = end + 1;
  }
  parts->insert(parts->end(), mine.rbegin(), mine.rend());
}

std::string readLink(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlinkat(fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the link open as `fd`, whose target reads `target`, is one of
// /proc standing for an open file that has no name to follow: a pipe or a
// socket ("pipe:[N]"), or a file removed while open ("/x (deleted)").
bool openDescriptor(int fd, const std::string& target) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  return target.empty() || target[0] != '/' || target.ends_with(" (deleted)");
}

// Why a folder of status `st`, open as `fd`, is not entered by the walk
// (kNone: it is).
LinkWalk::Untrusted untrustedFolder(int fd, const struct stat& st) {
  if (!ThisUserOrRoot(st.st_uid)) return LinkWalk::Untrusted::kFolder;
  if ((st.st_mode & S_ISVTX) != 0) return LinkWalk::Untrusted::kNone;
  switch (OthersCanWrite(fd, st)) {
    case OtherWriters::kNone:
      break;
    case OtherWriters::kAll:
      return LinkWalk::Untrusted::kOpenFolder;
    case OtherWriters::kGroup:
      return LinkWalk::Untrusted::kGroupFolder;
    case OtherWriters::kAcl:
      return LinkWalk::Untrusted::kAclFolder;
  }
  return LinkWalk::Untrusted::kNone;
}

// What a walk does at the last part of its path.
enum class End {
  kReach,   // reaches it as a name in its folder (where a missing one is made)
  kEnter,   // enters it, a folder (the way to the working folder)
  kFolder,  // enters it when it is a folder (made when missing); reaches
            // anything else as a name in its folder
};

}  // namespace

namespace detail {

// One walk, from a folder to the end of a list of names (the one hand that
// sets the folder a walk holds).
class Walker {
 public:
  explicit Walker(LinkWalk* w) : w_(w) {}
  // Missing folders are made with this mode from here on (0: none).
  void MakeFolders(mode_t mode) { make_ = mode; }
  ~Walker() {
    if (dir_ >= 0) close(dir_);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Starts at the root folder, or at the working folder (after walking the
  // folders that lead to it).
  // A working folder whose way cannot be seen (its path cannot be had, a
  // folder on it cannot be searched, it was removed) is refused: a
  // relative path would go through what was not checked.
  bool Start(bool absolute) {
    if (absolute) return enter(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return unseen(errno, ".");
    if (cwd[0] != '/') return unseen(ENOENT, ".");  // "(unreachable)": not in this root
    if (!Start(true)) return false;
    std::vector<std::string> parts;
    pushParts(cwd.data(), &parts);
    if (!Walk(std::move(parts), true, End::kEnter, false)) {
      if (w_->outcome != LinkWalk::Outcome::kRefused) {
        unseen(w_->outcome == LinkWalk::Outcome::kStopped ? w_->error : ENOENT, cwd.data());
      }
      return false;
    }
    // The folder walked is the working folder (else it moved meanwhile,
    // and what "." is was not seen); the walk names the parts of a
    // relative path relatively.
    struct stat here {};
    if (stat(".", &here) != 0 || here.st_ino != dir_st_.st_ino || here.st_dev != dir_st_.st_dev) {
      return unseen(ESTALE, ".");
    }
    shown_.clear();
    return true;
  }

  // Looks up `parts` one at a time: a link is followed (at the last part
  // only with `follow_last`), a folder entered (the last one as `end`
  // says). With `track`, a link at the last part moves w->path to its
  // target. True when the last part was reached (or entered).
  bool Walk(std::vector<std::string> parts, bool follow_last, End end, bool track) {
    while (!parts.empty()) {
      const std::string name = std::move(parts.back());
      parts.pop_back();
      const bool last = parts.empty();
      const bool folder_part = !last || end != End::kReach;
      const std::string at = joined(shown_, name);
      int fd = openat(dir_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 && errno == ENOENT && folder_part && make_ != 0) {
        fd = makeAndOpen(name, at);
        if (fd < 0) return false;
      }
      if (fd < 0 && errno == ENOENT && last && end == End::kReach) {
        // Only the last part is missing: its folder is where it is made.
        w_->name = name;
        w_->folder_ = std::exchange(dir_, -1);
        return stop(ENOENT);
      }
      if (fd < 0) return stop(errno, at);
      if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return stop(err, at);
      }
      if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
        if (!ThisUserOrRoot(st.st_uid)) return refuse(fd, LinkWalk::Untrusted::kLink, at, st.st_uid);
        if (++hops_ > kMaxLinks) {
          close(fd);
          return ended(LinkWalk::Outcome::kRefused, ELOOP);
        }
        std::string target = readLink(fd);
        if (last && openDescriptor(fd, target)) {
          // Not followed by name (there is none): reached as the link,
          // with the status of what it stands for.
          close(fd);
          if (fstatat(dir_, name.c_str(), &st, 0) != 0) return stop(errno, at);
          w_->open_descriptor = true;
          w_->name = name;
          w_->last = st;
          return reach();
        }
        close(fd);
        if (target.empty()) return stop(ENOENT);
        if (last && track) {
          const std::string dir = cliutil::Dir(w_->path);
          w_->path = target[0] == '/' || dir == "." ? target : joined(dir, target);
        }
        pushParts(target, &parts);
        if (target[0] == '/' && !enter(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/")) return false;
        if (parts.empty()) return finish(end);  // a link to "/" or "."
        continue;
      }
      if (folder_part && S_ISDIR(st.st_mode)) {
        if (!enter(fd, at)) return false;
        continue;
      }
      if (folder_part && (!last || end == End::kEnter)) {
        // Another user's file where the way goes on: their plant (in a
        // folder they can make names in), told as theirs.
        if (!ThisUserOrRoot(st.st_uid)) {
          w_->last = st;
          return refuse(fd, LinkWalk::Untrusted::kNotFolder, at, st.st_uid);
        }
        close(fd);
        if (make_ != 0) {
          // A folder this walk was to make where there is none.
          w_->part = at;
          return ended(LinkWalk::Outcome::kUnmade, ENOTDIR);
        }
        return stop(ENOTDIR);
      }
      close(fd);
      w_->name = name;
      w_->last = st;
      return reach();
    }
    return finish(end);
  }

 private:
  // Makes the folder `name` (reached as `at`), missing from the folder
  // walked so far, and opens what is at that name then, to be walked into
  // as any other part: a name another user put there meanwhile is
  // checked, not trusted, and one removed again before it was opened is
  // made again. The descriptor, or -1 with the walk's record saying why.
  int makeAndOpen(const std::string& name, const std::string& at) {
    for (int tries = 0; tries < kMakeTries; ++tries) {
      if (mkdirat(dir_, name.c_str(), make_) != 0 && errno != EEXIST) {
        w_->part = at;
        ended(LinkWalk::Outcome::kUnmade, errno);
        return -1;
      }
      int fd = openat(dir_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != ENOENT) {
        stop(errno, at);
        return -1;
      }
    }
    w_->part = at;
    ended(LinkWalk::Outcome::kChanged, 0);
    return -1;
  }

  // The end of the names: the folder reached is entered, or is itself
  // the last part.
  bool finish(End end) { return end == End::kEnter || reachFolderItself(); }

  // Makes the folder open as `fd` (reached as `at`) the one names are
  // looked up in, when it is trusted.
  bool enter(int fd, const std::string& at) {
    if (fd < 0) return stop(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      return stop(err);
    }
    const std::string shown = at.empty() ? "." : at;
    if (const LinkWalk::Untrusted why = untrustedFolder(fd, st); why != LinkWalk::Untrusted::kNone) {
      w_->part_group = st.st_gid;
      return refuse(fd, why, shown, st.st_uid);
    }
    if (dir_ >= 0) close(dir_);
    dir_ = fd;
    shown_ = at;
    dir_st_ = st;
    return true;
  }

  bool reach() {
    w_->folder_ = std::exchange(dir_, -1);
    ended(LinkWalk::Outcome::kReached, 0);
    return true;
  }
  // A path that ends at a folder without a name of its own ("/", "a/."):
  // the folder is its own last part.
  bool reachFolderItself() {
    w_->name.assign(1, '.');  // (not = ".": GCC 12 warns falsely of an overlap)
    w_->last = dir_st_;
    return reach();
  }

  // Where the walk cannot go on: a missing name (nothing there), a name
  // that is not a folder (stopped, for the open to fail with it), or a part
  // that cannot be looked at (refused: what was not seen is not followed).
  bool stop(int err, const std::string& at = "") {
    if (err == ENOENT) {
      return ended(w_->folder_ >= 0 ? LinkWalk::Outcome::kMissing : LinkWalk::Outcome::kWayMissing, 0);
    }
    if (err == ENOTDIR) return ended(LinkWalk::Outcome::kStopped, err);
    return unseen(err, at.empty() ? (shown_.empty() ? "." : shown_) : at);
  }

  // Records how the walk ended; false, for the callers that return it.
  bool ended(LinkWalk::Outcome outcome, int err) {
    w_->outcome = outcome;
    w_->error = err;
    return false;
  }

  bool unseen(int err, const std::string& at) {
    ended(LinkWalk::Outcome::kRefused, err);
    w_->kind = LinkWalk::Untrusted::kUnseen;
    w_->part = at;
    return false;
  }

  bool refuse(int fd, LinkWalk::Untrusted kind, const std::string& at, uid_t owner) {
    close(fd);
    ended(LinkWalk::Outcome::kRefused, EACCES);
    w_->kind = kind;
    w_->part = at;
    w_->part_owner = owner;
    return false;
  }

  LinkWalk* w_;
  int dir_ = -1;
  std::string shown_;
  struct stat dir_st_ {};
  int hops_ = 0;
  mode_t make_ = 0;
};

}  // namespace detail

namespace {

using detail::Walker;

// What a file that is not a regular file is, as messages name it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// The walk of `path`, ending at its last part as `end` says.
LinkWalk walkPath(const std::string& path, bool follow_last, End end, mode_t make_folders) {
  LinkWalk w;
  w.path = path;
  if (path.empty()) return w;  // kWayMissing
  Walker walker(&w);
  if (!walker.Start(path[0] == '/')) return w;
  walker.MakeFolders(make_folders);
  std::vector<std::string> parts;
  pushParts(path, &parts);
  walker.Walk(std::move(parts), follow_last, end, true);
  return w;
}

}  // namespace

LinkWalk FollowLinks(const std::string& path, bool follow_last) { return FollowLinks(path, follow_last, 0); }

LinkWalk FollowLinks(const std::string& path, bool follow_last, mode_t make_folders) {
  return walkPath(path, follow_last, End::kReach, make_folders);
}

LinkWalk WalkToFolder(const std::string& path, mode_t make_folders) {
  return walkPath(path, true, End::kFolder, make_folders);
}

Error UnfinishedWalkError(const std::string& dir, const LinkWalk& w) {
  if (w.outcome == LinkWalk::Outcome::kUnmade) return Error::Format("mkdir %s: %s", w.part, base::ErrnoText(w.error));
  if (w.outcome == LinkWalk::Outcome::kChanged) return FolderChangedError(dir);
  return Error();
}

Error LinkWalkError(const std::string& path, const LinkWalk& w) {
  if (w.outcome != LinkWalk::Outcome::kRefused) return Error();
  if (w.kind == LinkWalk::Untrusted::kUnseen) {
    return Error::Format("open %s: cannot check the way to it at %s: %s", path, w.part, base::ErrnoText(w.error));
  }
  if (w.error != EACCES) return Error::Format("open %s: %s", path, base::ErrnoText(w.error));
  const std::string owner = OwnerName(w.part_owner);
  std::string text = "open " + path + ": ";
  // A folder of this user or root that others can write: what takes that
  // write away (with chmod, by its owner), or where else kelvrin's files
  // can go.
  auto writable = [&](const char* chmod) {
    text += "; take that write away (chmod " + std::string(chmod) + " " + ShellWord(w.part) +
            "), or keep kelvrin's files elsewhere";
    return Error::WithCause(text, ErrWritableByOthers());
  };
  switch (w.kind) {
    case LinkWalk::Untrusted::kLink:
      text += w.part == path ? "a link owned by " + owner : "the link " + w.part + " is owned by " + owner;
      text += ", not by this user or root";
      break;
    case LinkWalk::Untrusted::kFolder:
      text += "the folder " + w.part + " is owned by " + owner + ", not by this user or root";
      break;
    case LinkWalk::Untrusted::kGroupFolder:
      text += "the folder " + w.part + " (owned by " + owner + ") can be written by its group " +
              GroupName(w.part_group) + ", which other users can hold, and is not sticky";
      return writable("g-w");
    case LinkWalk::Untrusted::kAclFolder:
      text += "the folder " + w.part + " (owned by " + owner +
              ") can be written by other users through its ACL and is not sticky";
      return writable("g-w");
    case LinkWalk::Untrusted::kNotFolder:
      text += w.part + " is " + (S_ISREG(w.last.st_mode) ? "a file" : kindOf(w.last.st_mode)) + " owned by " +
              owner + ", not a folder";
      break;
    case LinkWalk::Untrusted::kOpenFolder:
    case LinkWalk::Untrusted::kNone:
    case LinkWalk::Untrusted::kUnseen:
      text += "the folder " + w.part + " (owned by " + owner + ") can be written by all users and is not sticky";
      return writable("go-w");
  }
  return Error::WithCause(text, ErrPlantedFile());
}

Error WriteTargetError(const std::string& path, const LinkWalk& w, const char* verb) {
  if (w.outcome == LinkWalk::Outcome::kRefused) return LinkWalkError(path, w);
  if (w.open_descriptor && S_ISREG(w.last.st_mode)) {
    return Error::Format("%s %s: an open file that has no name to write it by; name a file of your own", verb, path);
  }
  if (!w.Reached() || S_ISREG(w.last.st_mode)) return Error();
  // A link that was not followed is replaced, not written through.
  if (S_ISLNK(w.last.st_mode)) return Error();
  const char* kind = kindOf(w.last.st_mode);
  if (w.path != path) {
    return Error::Format("%s %s: a link to %s, which is %s, not a regular file", verb, path, w.path, kind);
  }
  return Error::Format("%s %s: %s, not a regular file", verb, path, kind);
}

Error CheckWritePath(const std::string& path, bool follow_last) {
  return WriteTargetError(path, FollowLinks(path, follow_last));
}

Error UntrustedFolderError(const std::string& path, const std::string& part, int fd, const struct stat& st) {
  LinkWalk w;
  w.kind = untrustedFolder(fd, st);
  if (w.kind == LinkWalk::Untrusted::kNone) return Error();
  w.outcome = LinkWalk::Outcome::kRefused;
  w.error = EACCES;
  w.part = part;
  w.part_owner = st.st_uid;
  w.part_group = st.st_gid;
  return LinkWalkError(path, w);
}

Error ForeignNotFolderError(const std::string& path, const std::string& part, const struct stat& st) {
  if (ThisUserOrRoot(st.st_uid)) return Error();
  LinkWalk w;
  w.outcome = LinkWalk::Outcome::kRefused;
  w.error = EACCES;
  w.kind = LinkWalk::Untrusted::kNotFolder;
  w.part = part;
  w.part_owner = st.st_uid;
  w.last = st;
  return LinkWalkError(path, w);
}

Error WritableFileError(const std::string& path, int fd, const struct stat& st) {
  std::string why;
  switch (OthersCanWrite(fd, st)) {
    case OtherWriters::kNone:
      return Error();
    case OtherWriters::kAll:
      why = "all users";
      break;
    case OtherWriters::kGroup:
      why = "its group " + GroupName(st.st_gid) + ", which other users can hold";
      break;
    case OtherWriters::kAcl:
      why = "other users through its ACL";
      break;
  }
  return Error::WithCause("open " + path + ": the file (owned by " + OwnerName(st.st_uid) + ") can be written by " +
                              why + "; take that write away: chmod go-w " + ShellWord(path),
                          ErrWritableByOthers());
}

Error SwappedLinkError(const std::string& path, int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      ThisUserOrRoot(st.st_uid)) {
    return Error();
  }
  LinkWalk w;
  w.outcome = LinkWalk::Outcome::kRefused;
  w.error = EACCES;
  w.kind = LinkWalk::Untrusted::kLink;
  w.part = path;
  w.part_owner = st.st_uid;
  return LinkWalkError(path, w);
}


Error detail::WayError(const std::string& path, const std::string& dir, const LinkWalk& w) {
  using Outcome = LinkWalk::Outcome;
  switch (w.outcome) {
    case Outcome::kReached:
    case Outcome::kMissing:
      return Error();
    case Outcome::kRefused: {
      Error err = LinkWalkError(path, w);
      if (w.error == ELOOP) return Error::WithCause(err.message(), ErrLinkLoop());
      if (w.kind == LinkWalk::Untrusted::kUnseen && (w.error == EACCES || w.error == EPERM)) {
        return Error::WithCause(err.message(), ErrCannotSearch());
      }
      return err;
    }
    case Outcome::kWayMissing:
      return ErrnoError("open", dir, ENOENT);
    case Outcome::kStopped: {
      const int err = w.error != 0 ? w.error : ENOTDIR;
      return ErrnoError("open", dir, err, base::ErrnoText(err), ErrNotFolder());
    }
    case Outcome::kUnmade:
    case Outcome::kChanged:
      return Error::WithCause(UnfinishedWalkError(dir, w).message(), ErrFolderNotMade());
  }
  return ErrnoError("open", dir, ENOENT);
}

}  // namespace kelvrin::trustedfs
