#include "internal/trustedfs/folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A refusal of what another user may have planted, with its text.
Error Planted(const Error& text) { return Error::WithCause(text.message(), ErrPlantedFile()); }

// "<verb> <path of name in dir>: <reason>" for the call that just failed:
// its errno is read before the path is made (making it may allocate, and
// an allocation may change errno).
Error Failed(const char* verb, const Folder& dir, const std::string& name) {
  const int err = errno;
  return Error::Format("%s %s: %s", verb, dir.Shown(name), ErrnoText(err));
}

}  // namespace

const Error& ErrLinkAtName() {
  static const Error err = Error::Sentinel("a symbolic link at the name");
  return err;
}

const Error& ErrNoSuchFile() {
  static const Error err = Error::Sentinel("no such file");
  return err;
}

const Error& ErrNotRegularFile() {
  static const Error err = Error::Sentinel("not a regular file");
  return err;
}

std::chrono::system_clock::time_point ModifiedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct timespec TimeSpecOf(std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}

std::string detail::RandomLetters() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(getpid());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(ticks >>= 5);
  }
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

Result<Folder> Folder::Adopt(int fd, std::string path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Error::Format("open %s: %s", path, ErrnoText(err));
  }
  return Folder(fd, st, std::move(path));
}

Result<Folder> Folder::FromWalk(LinkWalk& walk, std::string dir) {
  if (walk.folder_ < 0) return Error::Format("open %s: %s", dir, ErrnoText(ENOENT));
  return Adopt(std::exchange(walk.folder_, -1), std::move(dir));
}

Result<Folder> Folder::Sub(const std::string& name, mode_t create_mode) const {
  const std::string path = Shown(name);
  int fd = openat(fd_, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create_mode != 0) {
    if (mkdirat(fd_, name.c_str(), create_mode) != 0 && errno != EEXIST) {
      return Error::Format("mkdir %s: %s", path, ErrnoText(errno));
    }
    fd = openat(fd_, name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return Error::Format("open %s: not a folder", path);
    return Error::Format("open %s: %s", path, ErrnoText(errno));
  }
  auto sub = Adopt(fd, path);
  if (!sub.ok()) return sub.error();
  // Checked as the walk checks each folder it enters.
  const struct stat& st = sub->status();
  if (Error err = UntrustedFolderError(path, path, sub->fd(), st)) return err;
  return sub;
}

Result<Folder> Folder::MakeSub(const std::string& name, mode_t mode) const {
  const std::string path = Shown(name);
  while (mkdirat(fd_, name.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    return Error::Format("mkdir %s: %s", path, ErrnoText(errno));
  }
  int fd = openat(fd_, name.c_str(), kFolderFlags);
  if (fd < 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  return Adopt(fd, path);
}

Result<std::string> Folder::MakeTempSub(std::string_view prefix) const {
  int err = 0;
  std::string name = MakeRandomName(prefix, "", [&](const std::string& n) {
    return mkdirat(fd_, n.c_str(), 0700) == 0 ? 0 : errno;
  }, &err);
  if (name.empty()) return Error::Format("create temporary directory in %s: %s", path_, ErrnoText(err));
  return name;
}

std::string Folder::Shown(std::string_view name) const {
  std::string out = path_;
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

std::string Folder::FdPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool Folder::Shared() const { return OthersCanWrite(fd_, st_) != OtherWriters::kNone; }

int Folder::OpenLockFile(const std::string& name, bool exclusive, base::OwnedFd* out) const {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd;
  do {
    fd = openat(fd_, name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *out = base::OwnedFd(fd);
  return 0;
}

Error Folder::Unfit(const std::string& name, const struct stat& st, Fit fit) const {
  const std::string shown = Shown(name);
  if (!S_ISREG(st.st_mode)) {
    return Error::WithCause(Error::Format("open %s: not a regular file", shown).message(), ErrNotRegularFile());
  }
  switch (fit) {
    case Fit::kThisUserOrRoot:
      if (!ThisUserOrRoot(st.st_uid)) {
        return Planted(Error::Format("open %s: owned by %s, not by this user or root", shown, OwnerName(st.st_uid)));
      }
      break;
    case Fit::kThisUser:
      if (st.st_uid != geteuid()) {
        return Planted(Error::Format("open %s: owned by %s, not by this user", shown, OwnerName(st.st_uid)));
      }
      break;
    case Fit::kNotPlanted:
      if (ForeignInSharedFolder(fd_, st_, st.st_uid)) {
        return Planted(
            Error::Format("open %s: owned by %s in a folder that all users can write", shown, OwnerName(st.st_uid)));
      }
      if (st.st_nlink > 1 && Shared()) {
        return Planted(Error::Format("open %s: the file has %d names, in a folder that all users can write", shown,
                                     static_cast<int>(st.st_nlink)));
      }
      break;
  }
  return Error();
}

Result<base::OwnedFd> Folder::OpenFile(const std::string& name, Fit fit, struct stat* out) const {
  return OpenFit(name, O_RDONLY, 0, fit, out);
}

Result<base::OwnedFd> Folder::OpenToAppend(const std::string& name, mode_t mode, Fit fit) const {
  return OpenFit(name, O_WRONLY | O_APPEND | O_CREAT, mode, fit, nullptr);
}

Result<base::OwnedFd> Folder::OpenFit(const std::string& name, int flags, mode_t mode, Fit fit,
                                      struct stat* out) const {
  const std::string path = Shown(name);
  int fd;
  do {
    fd = openat(fd_, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) {
    if (Error planted = SwappedLinkError(path, fd_, name)) return planted;
    return Error::WithCause(Error::Format("open %s: a symbolic link, not a regular file", path).message(),
                            ErrLinkAtName());
  }
  if (fd < 0 && errno == ENOENT) {
    return Error::WithCause(Error::Format("open %s: %s", path, ErrnoText(ENOENT)).message(), ErrNoSuchFile());
  }
  if (fd < 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  if (Error unfit = Unfit(name, st, fit)) return unfit;
  if (out != nullptr) *out = st;
  return base::OwnedFd(owned.Release());
}

Result<std::string> Folder::ReadFile(const std::string& name, size_t limit, Fit fit) const {
  auto fd = OpenFile(name, fit);
  if (!fd.ok()) return fd.error();
  std::string out;
  if (int err = base::ReadAll(fd->get(), &out, limit)) return Error::Format("read %s: %s", Shown(name), ErrnoText(err));
  if (out.size() > limit) return Error::Format("read %s: file too large", Shown(name));
  return out;
}

Error Folder::MakeLink(const std::string& name, const std::string& target) const {
  int rc;
  do {
    rc = symlinkat(target.c_str(), fd_, name.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    return Error::Format("symlink %s %s: %s", target, Shown(name), ErrnoText(err));
  }
  return Error();
}

Error Folder::SetMode(const std::string& name, mode_t mode) const {
  // Opened first (without following a link, without waiting), so that the
  // mode goes to the regular file looked at and nothing else.
  int fd;
  do {
    fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("chmod", *this, name);
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failed("chmod", *this, name);
  if (!S_ISREG(st.st_mode)) return Error::Format("chmod %s: not a regular file", Shown(name));
  if (fchmod(fd, mode) != 0) return Failed("chmod", *this, name);
  return Error();
}

bool Folder::Writable() const { return faccessat(fd_, ".", W_OK, AT_EACCESS) == 0; }

Result<std::string> Folder::ReadLink(const std::string& name) const {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(fd_, name.c_str(), target.data(), target.size());
    if (n < 0) return Failed("readlink", *this, name);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool Folder::Stat(const std::string& name, struct stat* st) const {
  return fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<base::OwnedFd> Folder::CreateFile(const std::string& name, mode_t mode) const {
  auto file = CreateUserFile(name, mode);
  if (!file.ok()) return file;
  // Exactly `mode`, whatever the umask; a file that cannot have it does
  // not stay behind (while its name still holds the file made here).
  if (fchmod(file->get(), mode) != 0) {
    Error err = Failed("chmod", *this, name);
    UnlinkIfSame(*this, name, file->get());
    return err;
  }
  return file;
}

Result<Folder> Folder::Dup() const {
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::Format("open %s: %s", path_, ErrnoText(errno));
  return Folder(fd, st_, path_);
}

Result<base::OwnedFd> Folder::CreateUnnamedFile(std::string_view prefix, std::string_view suffix) const {
  int fd = openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return base::OwnedFd(fd);
  // A file system without unnamed files: a name of its own, removed at once.
  int err = 0;
  std::string name = MakeRandomName(prefix, suffix, [&](const std::string& n) {
    fd = openat(fd_, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  }, &err);
  if (name.empty()) return Error::Format("create temporary file in %s: %s", path_, ErrnoText(err));
  unlinkat(fd_, name.c_str(), 0);
  return base::OwnedFd(fd);
}

bool UnlinkIfSame(const Folder& folder, const std::string& name, int fd) {
  struct stat mine {}, named {};
  if (fstat(fd, &mine) != 0 || fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) return false;
  return unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

FolderNames Folder::Names() const { return FolderNames(fd_); }

int Folder::List(std::vector<FolderName>* out, size_t limit) const { return ListFolderNames(fd_, out, limit); }

int Folder::Rename(const std::string& from, const std::string& to) const { return RenameInto(from, *this, to); }

int Folder::RenameToNew(const std::string& from, const std::string& to) const {
  return renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int Folder::RenameInto(const std::string& from, const Folder& into, const std::string& to) const {
  return renameat(fd_, from.c_str(), into.fd_, to.c_str()) == 0 ? 0 : errno;
}

Error Folder::Remove(const std::string& name) const {
  if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Failed("remove", *this, name);
  }
  return Error();
}


int Folder::Sync() const { return SyncFolder(fd_); }

namespace detail {

Result<WriteTarget> TargetIn(const Folder& dir, const std::string& name) {
  auto folder = dir.Dup();
  if (!folder.ok()) return folder.error();
  WriteTarget t;
  t.path = dir.Shown(name);
  t.dir = dir.path();
  t.base = name;
  struct stat st {};
  t.exists = dir.Stat(name, &st);
  t.folder = std::move(*folder);
  return t;
}

WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders) {
  LinkWalk w = FollowLinks(path, follow, make_folders);
  WriteTarget t;
  t.path = w.path;
  t.exists = w.Exists();
  // A way that another user can change is refused, and so is a file
  // written through a link that is not a regular file (what is at a name
  // that is not followed is replaced by the rename, or refuses it).
  t.dir = cliutil::Dir(t.path);
  t.base = w.HoldsFolder() ? w.name : t.path.substr(t.path.rfind('/') + 1);
  // Without its folder (refused, missing, not made or not a folder), as
  // every walk to a file tells it; with it, a file written through a link
  // that is not a regular file.
  t.refused = !w.HoldsFolder() ? detail::WayError(path, t.dir, w) : follow ? WriteTargetError(path, w) : Error();
  t.exists = w.Reached();
  if (w.HoldsFolder()) {
    auto folder = Folder::FromWalk(w, t.dir);
    if (folder.ok()) {
      t.folder = std::move(*folder);
    } else if (!t.refused) {
      t.refused = folder.error();
    }
  }
  return t;
}

}  // namespace detail

Result<base::OwnedFd> Folder::CreateUserFile(const std::string& name, mode_t mode) const {
  int fd;
  do {
    fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("open", *this, name);
  return base::OwnedFd(fd);
}

Error Retold(const Error& err, std::string_view shown, std::string_view given, std::string_view verb) {
  const std::string& text = err.message();
  const size_t at = text.find(' ') + 1;  // 0: no verb
  if (at == 0 || text.compare(at, shown.size(), shown) != 0 || text.compare(at + shown.size(), 2, ": ") != 0) {
    return err;
  }
  std::string out(verb.empty() ? std::string_view(text).substr(0, at - 1) : verb);
  out += ' ';
  out += given;
  out.append(text, at + shown.size(), std::string::npos);
  return Error::WithCause(std::move(out), err);
}

}  // namespace kelvrin::trustedfs
