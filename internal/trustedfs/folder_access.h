// The raw descriptor of a checked folder, for the file library's own code
// alone: outside it, a folder is acted through only by what Folder (and
// the library's writers and removals) offer, each of which acts in the
// folder as checked. The library and its tests are compiled with
// KELVRIN_TRUSTEDFS_LIBRARY defined; any other code that includes this
// header does not compile.
#pragma once

#ifndef KELVRIN_TRUSTEDFS_LIBRARY
#error "folder_access.h belongs to the file library (internal/trustedfs) alone"
#endif

#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs::detail {

struct FolderAccess {
  static int Fd(const Folder& folder) { return folder.fd(); }
};

// The descriptor (O_PATH) of `folder`; -1 where it holds none.
inline int FdOf(const Folder& folder) { return FolderAccess::Fd(folder); }

}  // namespace kelvrin::trustedfs::detail
