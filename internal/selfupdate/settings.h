// The update settings fixed when the program is built (see CMakeLists.txt
// of this folder for the CMake variables that set them).
#pragma once

#include <string>

namespace kelvrin::selfupdate {

struct BuildSettings {
  // The `update` command's release feed and release site.
  std::string updateRepo;       // owner/name
  std::string feedBase;         // HTTPS, no trailing slash
  std::string releaseSiteBase;  // HTTPS, ends in /releases/latest
  // The background updater of managed installations. While the version or
  // the public key is empty no background check is made.
  std::string autoUpdateVersion;
  std::string autoUpdatePublicKey;  // Ed25519, 32 bytes in unpadded base64url
  std::string autoUpdateOwnershipID;
};

const BuildSettings& Settings();

// Replaces the settings for the rest of the process. Only test builds of
// the program call it, before anything else runs.
void OverrideBuildSettings(BuildSettings settings);

}  // namespace kelvrin::selfupdate
