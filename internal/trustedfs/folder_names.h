// Reading the names a folder holds, from a descriptor of the folder that
// stays the caller's. The names are read through a descriptor of their own
// (the folder opened again as "." from the caller's), so the caller's is
// neither closed nor moved along, and may be an O_PATH one. "." and ".."
// are never given. Nothing here follows a link: a name that is a link is
// given as the link's own name and type.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvrin::trustedfs {

// A name in a folder, with its type as the listing gave it (DT_UNKNOWN
// where the file system does not say).
struct FolderName {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The names of one folder, read one at a time: for a caller that reads no
// more than it needs, or removes names as it reads them (a removal while
// reading may make the listing skip names it has not given yet: read them
// all first, or read again, where every one matters).
class FolderNames {
 public:
  // Starts reading the folder open as `dir`; error() tells whether it could.
  explicit FolderNames(int dir);
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;
  ~FolderNames();

  // The next name into `*out`; false at the end, or when reading failed
  // (then error() is not 0).
  bool Next(FolderName* out);
  // 0, or the errno of the call that failed: opening the folder again
  // (then opened() is false) or reading it.
  int error() const { return error_; }
  bool opened() const { return dir_ != nullptr; }

  // The listing's own descriptor (-1 when it could not be opened), for
  // calls on the folder itself, such as its extended attributes.
  int fd() const;
  // A position in the listing (as telldir gives it), a return to one, and
  // a return to the start.
  long Tell() const;
  void Seek(long at);
  void Rewind();

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// Appends to `*out` the names of the folder open as `dir`, no more than
// `limit` of them. 0, or the errno of the call that failed (what was read
// before it stays in `*out`).
int ListFolderNames(int dir, std::vector<FolderName>* out, size_t limit = SIZE_MAX);

}  // namespace kelvrin::trustedfs
