#include "internal/client/cache_folder.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/empty_folder.h"
#include "internal/trustedfs/folder_names.h"

namespace kelvrin::client {

namespace {

using base::ErrnoText;
using trustedfs::ModifiedAt;

bool IsTemporary(const std::string& name) { return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos; }

}  // namespace

Result<std::unique_ptr<CacheFolder>> CacheFolder::Open(const std::string& dir, bool create) {
  auto folder = trustedfs::Folder::Open(dir, create ? 0700 : 0);
  if (!folder.ok()) return folder.error();
  return std::unique_ptr<CacheFolder>(new CacheFolder(std::move(*folder)));
}

std::optional<CacheFolder::Entry> CacheFolder::Read(const std::string& name, size_t limit) const {
  // Only what this program wrote for this user is an answer: anything else
  // at the name (a link, another user's file, a FIFO) is a miss, as is an
  // entry that cannot be read whole.
  struct stat st {};
  auto file = folder_.OpenFile(name, trustedfs::Fit::kThisUser, &st);
  if (!file.ok() || static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  Entry e;
  e.written = ModifiedAt(st);
  if (base::ReadAll(file->get(), &e.data, limit) != 0 || e.data.size() > limit) return std::nullopt;
  return e;
}

CacheFolder::Swept CacheFolder::Sweep(Clock::time_point stale_before) {
  Swept swept;
  trustedfs::FolderNames names = folder_.Names();
  if (!names.opened()) return swept;
  // Where the last sweep stopped, kept with the folder (nothing but
  // entries is in it). Text that is no position (two writes that wrote it
  // at once, say), or none (a file system without extended attributes),
  // starts at the beginning; a position the folder no longer knows ends at
  // worst in the end of the folder, and the sweep goes on from the start.
  long from = 0;
  char text[32] = {};
  const ssize_t n = fgetxattr(names.fd(), kSweepMark, text, sizeof text - 1);
  if (n > 0) {
    char* end = nullptr;
    errno = 0;
    const long at = std::strtol(text, &end, 10);
    if (errno == 0 && end == text + n && at > 0) from = at;
  }
  if (from != 0) names.Seek(from);
  bool from_start = from == 0;
  long next = 0;  // the end of the folder: the next sweep starts again
  struct stat st {};
  trustedfs::FolderName e;
  while (swept.visited < kSweepNames) {
    if (!names.Next(&e)) {
      next = 0;
      if (from_start) break;
      // On from the beginning, once.
      names.Rewind();
      from_start = true;
      continue;
    }
    ++swept.visited;
    next = names.Tell();
    if (!IsTemporary(e.name)) continue;
    // What writes stopped before their rename left, old enough that no
    // write can still be at it (the name goes, never what a link names).
    if (!folder_.Stat(e.name, &st) || ModifiedAt(st) >= stale_before) continue;
    if (!folder_.Remove(e.name)) ++swept.removed;
  }
  if (next != from) {
    const std::string at = std::to_string(next);
    (void)fsetxattr(names.fd(), kSweepMark, at.data(), at.size(), 0);
  }
  return swept;
}

Error CacheFolder::Write(const std::string& name, std::string_view data, Clock::time_point when,
                         Clock::time_point stale_before, Swept* swept) {
  const Swept done = Sweep(stale_before);
  if (swept != nullptr) *swept = done;
  // A name of its own, made new (never over anything, never through a
  // link): six random letters make a clash with another write's so rare
  // that one fails the write, as any other failure to cache does.
  const std::string tmp = "." + name + ".tmp-" + trustedfs::RandomLetters();
  auto file = folder_.CreateFile(tmp, 0600);
  if (!file.ok()) return file.error();
  const struct timespec times[2] = {trustedfs::TimeSpecOf(when), trustedfs::TimeSpecOf(when)};
  int err = base::WriteAll(file->get(), data);
  if (err == 0 && futimens(file->get(), times) != 0) err = errno;
  if (close(file->Release()) != 0 && err == 0) err = errno;
  if (err == 0) err = folder_.Rename(tmp, name);
  if (err != 0) {
    (void)folder_.Remove(tmp);
    return Error::Format("write %s: %s", folder_.Shown(name), ErrnoText(err));
  }
  return Error();
}

Result<std::vector<std::string>> CacheFolder::Names(size_t limit) const {
  // One more than `limit`, to tell that there are more.
  std::vector<trustedfs::FolderName> read;
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  if (int err = folder_.List(&read, most)) return Error::Format("read %s: %s", folder_.path(), ErrnoText(err));
  std::vector<std::string> out;
  out.reserve(read.size());
  for (trustedfs::FolderName& r : read) out.push_back(std::move(r.name));
  return out;
}

Error CacheFolder::Remove(const std::string& name) { return folder_.Remove(name); }

void CacheFolder::Empty(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  auto parent = trustedfs::Folder::Open(cliutil::Dir(trimmed));
  if (!parent.ok()) return;
  // A link there that the walk follows (this user's or root's) is followed
  // as every write of the cache follows it: the entries of the folder it
  // leads to go, and the link and that folder stay. Any other link
  // (another user's, or one that leads to no folder) goes itself, never
  // what it names.
  switch (trustedfs::EmptyLinkedFolder(*parent, name, trimmed)) {
    case trustedfs::LinkedFolder::kEmptied:
      return;
    case trustedfs::LinkedFolder::kNotFollowed:
      (void)parent->Remove(name);
      return;
    case trustedfs::LinkedFolder::kNotALink:
      break;
  }
  struct stat st {};
  if (!parent->Stat(name, &st)) return;
  auto folder = parent->Sub(name);
  if (!folder.ok()) {
    // Something else than a folder in its place goes itself; a folder that
    // is not fit to enter (another user's) stays.
    if (!S_ISDIR(st.st_mode)) (void)parent->Remove(name);
    return;
  }
  // No entry is a folder; one put there goes with all in it, and a link as
  // itself.
  trustedfs::RemoveEveryName(*folder);
  // Then the folder, with what a writer added meanwhile.
  (void)parent->RemoveTree(name);
}

}  // namespace kelvrin::client
