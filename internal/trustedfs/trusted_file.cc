#include "internal/trustedfs/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_access.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

// A refusal of a planted file, with its text.
Error planted(const Error& text) { return Error::WithCause(text.message(), ErrPlantedFile()); }

}  // namespace

Result<std::string> ReadTrustedFile(const std::string& path, TrustedReadFailure* failure, size_t limit) {
  if (failure != nullptr) *failure = TrustedReadFailure::kNone;
  auto fail = [failure](TrustedReadFailure kind, Error err) -> Result<std::string> {
    if (failure != nullptr) *failure = kind;
    return err;
  };
  // The errors of a folder that cannot be had name it: told of `path`.
  auto place = FilePlace::Find(path, {.open = PlaceOptions::Open::kRead, .fit = Fit::kThisUserOrRoot});
  if (!place.ok()) {
    const Error& err = place.error();
    // What was refused, by the reason given (not by what is at the name
    // by now, which may have changed since).
    const TrustedReadFailure kind = err.Is(ErrPlantedFile())       ? TrustedReadFailure::kUntrusted
                                    : err.Is(ErrNoSuchFile())      ? TrustedReadFailure::kMissing
                                    : err.Is(ErrUnnamedFile())     ? TrustedReadFailure::kUnnamed
                                    : err.Is(ErrNotRegularFile()) ? TrustedReadFailure::kNotRegular
                                                                   : TrustedReadFailure::kUnreadable;
    return fail(kind, Retold(err, cliutil::Dir(path), path));
  }
  std::string data;
  if (int err = base::ReadAll(place->file.get(), &data, limit)) {
    return fail(TrustedReadFailure::kUnreadable, Error::Format("read %s: %s", path, ErrnoText(err)));
  }
  if (data.size() > limit) {
    return fail(TrustedReadFailure::kUnreadable, Error::Format("read %s: file too large", path));
  }
  return data;
}

Result<std::string> CheckSharedFolderFile(const std::string& path, std::initializer_list<const char*> suffixes) {
  // Nor what is not a regular file (a device, a FIFO, a socket, a folder).
  auto place = FilePlace::Find(path, {.regular = true});
  if (!place.ok()) {
    const Error& err = place.error();
    // Its folder missing: nothing is there to have been planted.
    if (err.Is(ErrNoSuchFile()) || err.Is(ErrNotFolder())) return path;
    return Retold(err, cliutil::Dir(path), path);
  }
  const Folder& folder = place->folder;
  // What is at each name in the folder the walk checked (a link is not
  // followed: its own owner counts).
  auto check = [&](const std::string& shown, const std::string& entry) -> Error {
    auto st = folder.Stat(entry);
    if (!st.ok() || !ForeignInSharedFolder(detail::FdOf(folder), folder.status(), st->st_uid)) return Error();
    return planted(Error::Format("open %s: owned by %s in a folder that all users can write", shown, OwnerName(st->st_uid)));
  };
  if (Error err = check(path, place->name)) return err;
  for (const char* suffix : suffixes) {
    if (Error err = check(place->path + suffix, place->name + suffix)) return err;
  }
  return place->path;
}

}  // namespace kelvrin::trustedfs
