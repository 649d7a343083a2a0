/*
 * Makes and removes marker files beside a path. CreateHeldFile walks the path, fits the marker's
 * name, creates it exclusively in the checked folder, and gives the descriptor, folder and names
 * to a HeldFile. Moves and the destructor all go through Remove.
 */
#include "internal/trustedfs/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::trustedfs {

Result<HeldFile> CreateHeldFile(const std::string& path, std::string_view suffix) {
  detail::WriteTarget t = detail::TargetOf(path, false);
  if (t.refused) return t.refused;
  auto name = FitName("", t.base, suffix);
  if (!name.ok()) return Error::Wrap("lock " + path, name.error());
  const std::string shown = detail::Beside(t, *name);
  // O_EXCL makes a second maker fail at once with EEXIST instead of waiting.
  int fd = openat(t.fd(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    // The ErrHeldFileExists cause lets callers test Is() rather than match the message.
    if (err == EEXIST) {
      return Error::WithCause(Error::Format("create %s: %s", shown, base::ErrnoText(err)).message(),
                              ErrHeldFileExists());
    }
    return Error::Format("create %s: %s", shown, MakeInFolderReason(t.fd(), t.dir, err));
  }
  HeldFile held;
  held.fd_ = fd;
  held.folder_ = std::move(t.folder);
  held.name_ = std::move(*name);
  held.path_ = shown;
  return held;
}

const Error& ErrHeldFileExists() {
  static const Error sentinel = Error::Sentinel("file exists");
  return sentinel;
}

// Setting other's fd to -1 means its destructor removes nothing.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // This object's own marker goes before it takes over the other's.
    Remove();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void HeldFile::Remove() {
  // A -1 fd means nothing is held (default-made, moved from or already removed), so repeated calls
  // do nothing.
  if (fd_ < 0) return;
  UnlinkIfSame(folder_, name_, fd_);
  close(fd_);
  fd_ = -1;
}

}  // namespace kelvrin::trustedfs
