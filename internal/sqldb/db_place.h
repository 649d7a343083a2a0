// Where a database file is: the folder that a trusted walk reached, held
// open, and the file's name in it. The engine is given a name that reaches
// that folder through its descriptor ("/proc/self/fd/N/<name>"), under a
// file system of ours (kPlacedFileSystem) that takes such a name as it is
// (the engine's own would resolve its links, and so look the folder up by
// its path again). Every file the engine opens there (the database, its
// journal, log and shared memory) is thus in the walked folder, and is
// opened without following a link at its name (the engine's Unix layer
// opens with O_NOFOLLOW); each is checked once it is open, on the
// descriptor the engine holds: the database must be the file the walk
// found (or, when none was there, the file first opened), and no file may
// be another user's, or have other names, in a folder that all users can
// write. A refused open fails in the engine as a file it cannot open, and
// TakeOpenRefusal on that thread says why.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/sqldb/sqlite_table.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::sqldb {

inline constexpr const char* kPlacedFileSystem = "kelvrin-placed";

class DatabasePlace {
 public:
  // Walks `path` (see trustedfs::CheckSharedFolderFile for what is refused)
  // and holds the folder of the file its links name; with `create`, a
  // missing folder is made on the way (trustedfs::Folder).
  static Result<std::shared_ptr<DatabasePlace>> Find(const std::string& path, bool create);
  // What a place knows of its database file: nothing yet (none was there
  // when it was placed, and the engine opened none since), or the file's
  // device, number and change time.
  struct Identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
  };
  // The place another process of ours found, handed down to this one: the
  // folder it walked to and checked (inherited as a descriptor: no name on
  // the way is looked up again), the file's name in it, and what it knew
  // of the file. The engine's opens there are checked as in the place
  // found.
  static Result<std::shared_ptr<DatabasePlace>> Inherit(trustedfs::Folder folder, std::string name,
                                                        Identity identity);
  ~DatabasePlace();
  DatabasePlace(const DatabasePlace&) = delete;
  DatabasePlace& operator=(const DatabasePlace&) = delete;

  // The file name to give the engine, with kPlacedFileSystem.
  const std::string& engine_name() const { return engine_name_; }

  // Checks the file that the engine opened as `rest` (a name in the
  // folder; empty for the folder itself) and holds as `fd`.
  Error Admit(const std::string& rest, int fd);

  // True when the file's name in the folder this place holds (walked to
  // and checked when it was placed) names, as one look-up of it finds now,
  // the database file this place holds, unchanged in its owner, mode and
  // links since it was checked (its change time is the same): a connection
  // open on it reads the file a walk found there. Any doubt answers false.
  bool StillNamedBy() const;

  const trustedfs::Folder& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  Identity identity() const;

 private:
  // Registers the place for the engine's opens.
  static std::shared_ptr<DatabasePlace> Placed(DatabasePlace* place);
  DatabasePlace(trustedfs::Folder folder, std::string name);
  trustedfs::Folder folder_;
  std::string name_;
  std::string engine_name_;
  bool known_ = false;  // the database's identity below is set
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec ctime_{};
};

// Registers kPlacedFileSystem and the check of what its files open to.
// Called once, when the engine is loaded, before any connection opens.
void InstallPlacedFileSystem(const SqliteApi& api);

// Why the last open of a file under kPlacedFileSystem on this thread was
// refused (cleared by the call); no error when none was.
Error TakeOpenRefusal();

}  // namespace kelvrin::sqldb
