// Managed installations: the update metadata found next to the running
// executable, the state directory (stamp, lock, deprecation message,
// temporaries) and whether a background check is due. The hidden verbs of
// the program entry and the background check itself are in background.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/remove_tree.h"

namespace kelvrin::selfupdate {

using Clock = std::chrono::system_clock;

// The name of the product: its launcher's unless renamed, and its notices'.
inline constexpr std::string_view kProduct = "kelvrin";

// The update metadata of an installation.
struct autoUpdateConfig {
  std::string releaseBase;
  std::string manifestURL;
  std::string installRoot;
  std::string launcherDir;
  std::string skillsDir;
  std::string ownershipID;
};

inline constexpr std::chrono::seconds kCheckInterval{14400};
inline constexpr std::chrono::seconds kTempStale{3600};
inline constexpr size_t kMaxDeprecationMessage = 4096;

// The temporaries of an update, each named at random between its prefix
// and suffix (trustedfs::MakeRandomName) and told by exactly that name: a
// download in the state folder, and a release unpacked in its staging
// folder.
inline constexpr std::string_view kDownloadPrefix = ".download-";
inline constexpr std::string_view kDownloadSuffix = ".tar.gz";
inline constexpr std::string_view kUnpackPrefix = ".update-";

// The deprecation notice of a managed installation ("Warning: kelvrin is
// deprecated.\n<message>\n"), or "" (also on any failure).
std::string autoUpdateDeprecationNotice(const base::Environment& env);

struct LoadedConfig {
  std::string path;
  autoUpdateConfig config;
};
// The first metadata candidate (KELVRIN_UPDATE_CONFIG, then beside the
// executable) that reads and validates, or the error "update metadata not
// found".
Result<LoadedConfig> loadAutoUpdateConfig(const base::Environment& env);
Result<autoUpdateConfig> readAutoUpdateConfig(const std::string& path);
Error writeAutoUpdateConfig(const std::string& path, const autoUpdateConfig& config);

bool safeAutoUpdateDeprecationMessage(std::string_view text);
Error cacheAutoUpdateDeprecation(std::string_view message, const autoUpdateConfig& config);

bool autoUpdateCheckDue(Clock::time_point now, const autoUpdateConfig& config);

// The lock of the state folder (see acquireAutoUpdateLock in managed.cc):
// taken at once or not at all; `release` lets it go (as does the end of
// the process that holds it).
struct AutoUpdateLock {
  bool taken = false;
  std::function<void()> release = [] {};
};
AutoUpdateLock acquireAutoUpdateLock(Clock::time_point now, const autoUpdateConfig& config);
// The same lock, waited for as long as a check holds it (told on standard
// error once the wait lasts), for the removal of the installation: a check
// under way finishes first, and one that comes after finds the
// installation gone. Nothing is held where no lock file can be made.
Result<trustedfs::FileLock> waitForAutoUpdateLock(const autoUpdateConfig& config);
// Removes the state folder when it is empty: what a check that took the
// lock after the installation was removed made to take it.
void removeEmptyAutoUpdateState(const autoUpdateConfig& config);

Error touchAutoUpdateState(const autoUpdateConfig& config);

std::string autoUpdateStateDir(const autoUpdateConfig& config);
// The state folder, walked and opened as every folder of the installation
// is (trustedfs::Folder::Open: every folder and link on the way, and the
// folder itself, this user's or root's); with `create`, made when missing.
Result<trustedfs::Folder> openAutoUpdateState(const autoUpdateConfig& config, bool create);
// What openInstallFolderIfThere takes for no folder at a path.
enum class NoFolderWhere {
  kNothing,           // nothing is there (a folder on the way is missing, or
                      // a link there leads to nothing)
  kNothingOrNoFolder, // that, or what is there is no folder (a file, a FIFO
                      // or a link to one, a loop of links), or the way to
                      // it is another user's to change, or it (or a folder
                      // on the way) cannot be opened by this user: nothing
                      // of this installation that it could reach is there
};
// The folder at `path`, opened as trustedfs::Folder::Open opens it, or no
// folder (valid() false) where `none` says there is none; Open's error
// otherwise.
Result<trustedfs::Folder> openInstallFolderIfThere(const std::string& path,
                                                   NoFolderWhere none = NoFolderWhere::kNothing);
std::string autoUpdateStagingDir(const autoUpdateConfig& config);

// The metadata file's bytes: the fields, each ended by NUL.
std::string autoUpdateConfigBytes(const autoUpdateConfig& config);

// Removes a name in a folder (and everything below it) when it goes out of
// scope, unless disarmed.
struct RemoveAtExit {
  const trustedfs::Folder& dir;
  std::string name;
  bool armed = true;
  ~RemoveAtExit() {
    if (armed && !name.empty()) (void)trustedfs::RemoveTree(dir, name);
  }
};

}  // namespace kelvrin::selfupdate
