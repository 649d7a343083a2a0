// Where a path leads, said once: the checked folder that holds the file (or
// would hold it), the file's name there, what is there, and, where asked,
// the file opened by a Fit rule. The path is walked as FollowLinks walks it
// (path_trust.h), and every way a walk ends is told here, with one set of
// messages and a named cause for each outcome a caller may have to tell
// apart, so that no caller reads a walk's outcome, an errno or a descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs {

// What FilePlace::Find does besides finding the place.
struct PlaceOptions {
  // A link at the last part is followed (a link of this user or root; the
  // place is then where it leads). Without, the link itself is what is
  // there.
  bool follow_last = true;
  // Missing folders on the way are made with this mode, each from the
  // folder before it, and walked into as any other (0: none is made).
  mode_t make_folders = 0;
  // Nothing at the name is refused: "open <path>: no such file or
  // directory" (ErrNoSuchFile).
  bool existing = false;
  // What is at the name must be a regular file, as the walk saw it (for a
  // file another program opens by the place, such as a database):
  //   "open <path>: a FIFO, not a regular file"
  //   "open <path>: a link to <target>, which is a folder, not a regular
  //    file"
  //   "open <path>: an open file that has no name to write it by; name a
  //    file of your own" (ErrUnnamedFile)
  // (ErrNotRegularFile but the last). Nothing there passes.
  bool regular = false;
  // The file opened, never through a link and without waiting (a FIFO or
  // a device never holds the open up), and kept only when its open
  // descriptor shows a regular file fit by `fit` (Folder::Unfit):
  //   kRead    for reading; nothing there is refused (ErrNoSuchFile). An
  //            open file with no name (/dev/fd/N) is read through its link
  //            of /proc when it is a regular file: "open <path>: a pipe,
  //            not a regular file" (or a socket) otherwise (ErrUnnamedFile).
  //   kAppend  for appending, made with `file_mode` when missing; what is
  //            there is refused first as `regular` refuses it (a FIFO with
  //            no reader is told as a FIFO).
  // A link put at the name after the walk is walked again (following
  // links), a few times at most; another user's is refused naming them.
  enum class Open { kNone, kRead, kAppend };
  Open open = Open::kNone;
  Fit fit = Fit::kThisUserOrRoot;
  mode_t file_mode = 0600;
};

// The place of a file: where a path leads.
struct FilePlace {
  // The folder that holds the file, or would hold it: checked by the walk
  // (this user's or root's, no other user can write it unless it is
  // sticky), held open. Every act on the file is relative to it.
  Folder folder;
  // The file's name in it.
  std::string name;
  // The file as its links name it: the path given, or, where a link at
  // its last part was followed, the link's folder joined with its target.
  std::string path;
  // Something is at the name, and `status` is its status (a link that was
  // not followed is itself; an opened file is what was opened).
  bool exists = false;
  struct stat status {};
  // The file, where an open was asked for.
  base::OwnedFd file{-1};

  // The path of the file as the folder shows it (its folder's path and
  // its name).
  std::string Shown() const { return folder.Shown(name); }

  // Walks `path` and finds its place. The errors read (`path` as given,
  // <dir> the folder that is to hold the file, <part> the part walked):
  //   the refusals of a walk (LinkWalkError): another user's link or
  //     folder on the way (ErrPlantedFile), "open <path>: too many levels
  //     of symbolic links" (ErrLinkLoop), "open <path>: cannot check the
  //     way to it at <part>: <reason>" (ErrCannotSearch where the reason
  //     is permission denied)
  //   "open <dir>: no such file or directory" (ErrNoSuchFile)
  //   "open <dir>: not a directory" (ErrNotFolder)
  //   "mkdir <part>: <reason>" (ErrFolderNotMade)
  //   "open <dir>: the folder changed while it was opened"
  //     (ErrFolderNotMade)
  // and those of the options above, and of the open as Folder::OpenFile
  // words them, told of `path`.
  static Result<FilePlace> Find(const std::string& path, const PlaceOptions& options = {});
};

// The folder that `place` found at its name, entered from the folder that
// holds it (Folder::Sub, as it checks a folder) and kept only when it is
// the very one the walk saw there: "open <path>: the folder changed while
// it was opened" when another took its place since.
Result<Folder> EnterFound(const FilePlace& place);

}  // namespace kelvrin::trustedfs
