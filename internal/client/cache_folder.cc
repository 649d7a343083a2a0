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
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/file_time.h"
#include "internal/trustedfs/folder_names.h"

namespace kelvrin::client {

namespace {

using base::ErrnoText;
using trustedfs::ModifiedAt;

}  // namespace

Result<std::unique_ptr<CacheFolder>> CacheFolder::Open(const std::string& dir, bool create) {
  auto folder = trustedfs::Folder::Open(dir, create ? 0700 : 0);
  if (!folder.ok()) return folder.error();
  return In(std::move(*folder));
}

std::unique_ptr<CacheFolder> CacheFolder::In(trustedfs::Folder folder) {
  return std::unique_ptr<CacheFolder>(new CacheFolder(std::move(folder)));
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

Error CacheFolder::Write(const std::string& name, std::string_view data, Clock::time_point when,
                         Clock::time_point stale_before, Swept* swept) {
  trustedfs::AtomicWriteOptions how;
  how.scope = trustedfs::SweepScope::kFolder;  // nothing but entries is in it
  how.sync = false;
  how.modified = when;
  how.sweep_changed_by = stale_before;
  how.sweep_span = trustedfs::SweepSpan{.most_names = kSweepNames, .position_mark = kSweepMark};
  how.swept = swept;
  return trustedfs::ReplaceFileIn(folder_, name, data, 0600, how);
}

Result<std::vector<std::string>> CacheFolder::Names(size_t limit) const {
  // One more than `limit`, to tell that there are more.
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  auto read = folder_.List(most);
  if (!read.ok()) return read.error();
  std::vector<std::string> out;
  out.reserve(read->size());
  for (trustedfs::FolderName& r : *read) out.push_back(std::move(r.name));
  return out;
}

Error CacheFolder::Remove(const std::string& name) { return folder_.Remove(name); }

void CacheFolder::Empty(const std::string& dir) {
  const std::string trimmed = cliutil::TrimTrailingSlashes(dir);
  auto place = trustedfs::FilePlace::Find(trimmed, {.follow_last = false});
  if (!place.ok() || place->name == "." || place->name == "..") return;
  trustedfs::Folder* parent = &place->folder;
  const std::string& name = place->name;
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
  auto st = parent->Stat(name);
  if (!st.ok()) return;
  auto folder = parent->Sub(name);
  if (!folder.ok()) {
    // Something else than a folder in its place goes itself; a folder that
    // is not fit to enter (another user's) stays.
    if (!S_ISDIR(st->st_mode)) (void)parent->Remove(name);
    return;
  }
  // No entry is a folder; one put there goes with all in it, and a link as
  // itself.
  trustedfs::RemoveEveryName(*folder);
  // Then the folder, with what a writer added meanwhile.
  (void)trustedfs::RemoveTree(*parent, name);
}

}  // namespace kelvrin::client
