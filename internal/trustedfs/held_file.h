// A marker file beside a file, made exclusively, that tells others a
// process is at work on that file (such as a setup run on its state); it is
// not a lock that waits: a second maker is told at once that it is there.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs {

// A file made exclusively beside `path` (named "<name><suffix>", as
// FitName shortens it) that tells others a process is at work on it. The
// way to `path` is walked first (a link at its last part is not followed)
// and the file is made and removed in the folder the walk checked; it is
// removed (Remove, or as it goes) only while its name still holds the file
// made here.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { Remove(); }
  void Remove();
  const std::string& path() const { return path_; }

 private:
  friend Result<HeldFile> CreateHeldFile(const std::string& path, std::string_view suffix);
  int fd_ = -1;
  Folder folder_;
  std::string name_, path_;
};
// Errors read as the walk's refusal, or "create <file>: <reason>"; a file
// already there gives an error that Is() ErrHeldFileExists.
Result<HeldFile> CreateHeldFile(const std::string& path, std::string_view suffix);
const Error& ErrHeldFileExists();

}  // namespace kelvrin::trustedfs
