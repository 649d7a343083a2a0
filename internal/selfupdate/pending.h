// The records of the update state folder that carry an activation across
// background runs:
// - the pending activation, written before anything of the installation is
//   switched and removed once every step after the switch is done, so that
//   the next check finishes what a failed or killed check left;
// - the forced moves made: a manifest that moves the installation back or
//   across by naming the installed version (forceUpdateFrom) is followed
//   once from that version, never again, whoever serves it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::selfupdate {

// An activation of a staged release, as recorded while it is under way.
struct autoUpdateActivation {
  std::string version;     // staged in installRoot/clis/{binaryName}/versions/{version}
  std::string binaryName;  // the name it goes live under
  std::string skillName;   // the agent skill it carries, or ""
  std::string currentName;  // the name the installation went by before
  std::string message;      // the manifest's deprecation message, cached once live
  std::string forcedFrom;   // for a forced move, the installed version it leaves; else ""
  std::string payloadSHA256;  // of the manifest's signed bytes (hexadecimal)
};

// installRoot/clis/{name}/versions/{version}.
std::string autoUpdateVersionDir(const autoUpdateConfig& c, const std::string& name, const std::string& version);

// Whether every name and version of the record passes its rule (so that
// the paths made of them stay where they belong).
bool validAutoUpdateActivation(const autoUpdateActivation& a);

// Writes the record (replacing any earlier one, synced before it takes its
// name).
Error writePendingAutoUpdate(const autoUpdateActivation& a, const autoUpdateConfig& c);
// The recorded activation; nullopt when none is pending. A record that is
// not one this program writes (not a regular file of this user or root,
// too large, not in its form) cannot be finished: it is removed, and none
// is pending. A read that fails for another reason (no descriptor left,
// an I/O error) is that error, and the record stays.
Result<std::optional<autoUpdateActivation>> readPendingAutoUpdate(const autoUpdateConfig& c);
Error clearPendingAutoUpdate(const autoUpdateConfig& c);

// Whether a forced move was made away from the version `from`, or with
// the manifest whose signed bytes have the digest `payloadSHA256`. A record
// that is there but cannot be read counts as such a move (none is made).
bool forcedAutoUpdateMade(const autoUpdateConfig& c, std::string_view from, std::string_view payloadSHA256);
// Adds a forced move to the record (once; the most recent 256 are kept).
Error recordForcedAutoUpdate(const autoUpdateConfig& c, std::string_view from, std::string_view payloadSHA256);

}  // namespace kelvrin::selfupdate
