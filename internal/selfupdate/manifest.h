// The signed update manifest of a managed installation and the staging of a
// release: fetching and verifying the manifest (Ed25519 over the decoded
// `signed` bytes), the text rules of names that become paths, the apply
// decision, and the download, check and unpacking of the artifact into a
// new version directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/verify.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::selfupdate {

struct autoUpdateArtifact {
  std::string Platform;
  std::string URL;
  std::string SHA256;
};

struct autoUpdateManifest {
  std::string Version;
  std::string BinaryName;
  std::string DeprecationMessage;
  std::string ForceUpdateFrom;
  std::string SkillName;
  std::vector<autoUpdateArtifact> Artifacts;
  // Not a member: the SHA-256 (hexadecimal) of the signed bytes, which
  // name this manifest whatever its envelope.
  std::string PayloadSHA256;
};

inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr uint64_t kMaxArtifactBytes = 536870912;

struct FetchedManifest {
  autoUpdateManifest manifest;
  std::string finalURL;
};

// ca_file: the trusted CAs (SSL_CERT_FILE); empty: the system's.
Result<FetchedManifest> fetchAutoUpdateManifest(const std::string& manifestURL, const std::string& releaseBase,
                                                const std::string& ca_file = {});
Result<autoUpdateManifest> verifyAutoUpdateManifest(std::string_view body, std::string_view publicKey);

// The longest version and command or skill name taken: each becomes a
// folder or file name, some with a suffix (".kelvrin-update" and a
// temporary file's ".tmp-" and six letters beside a launcher, ".new" beside
// a skill), which must stay under the file systems' 255 bytes. A manifest
// with a longer one is refused before anything is downloaded.
inline constexpr size_t kMaxAutoUpdateVersion = 128;
inline constexpr size_t kMaxAutoUpdateName = 128;
bool safeAutoUpdateVersion(std::string_view v);
bool safeAutoUpdateBinaryName(std::string_view name);
inline bool safeAutoUpdateSkillName(std::string_view name) { return safeAutoUpdateBinaryName(name); }

// How a manifest moves the installation (going by `installedName` at
// version `current`) on:
// - forward: to a later version, under any name;
// - forced: its forceUpdateFrom names `current` (to an earlier version, or
//   to the same version under another name). The background run makes a
//   forced move away from a version once (see pending.h).
// A release that moves installations to a new name therefore carries a
// version above every version it moves from (the versions go on across the
// rename), or forceUpdateFrom naming the one version it moves.
enum class autoUpdateMove { kNone, kForward, kForced };
autoUpdateMove autoUpdateMoveFor(std::string_view installedName, std::string_view current,
                                 const autoUpdateManifest& m);
bool shouldApplyAutoUpdateManifest(std::string_view installedName, std::string_view current,
                                   const autoUpdateManifest& m);
bool shouldApplyAutoUpdate(std::string_view current, std::string_view next, std::string_view forceFrom);
std::optional<std::vector<uint64_t>> numericAutoUpdateVersion(std::string_view v);

// The one reader of versions, the installed one and a manifest's alike: an
// optional "v", release numbers separated by ".", then optionally "-" and
// pre-release identifiers, then optionally "+" and build metadata
// (identifiers: letters, digits, "-" and "_", separated by "."). Build
// metadata does not order versions; a pre-release comes before its release
// (identifiers compared in turn, numbers by value below words).
struct autoUpdateVersionOrder {
  std::vector<uint64_t> release;
  std::vector<std::string> prerelease;
};
std::optional<autoUpdateVersionOrder> readAutoUpdateVersion(std::string_view v);
// Below 0, 0 or above 0 as `a` comes before, with or after `b`; missing
// release numbers count as 0.
int compareAutoUpdateVersions(const autoUpdateVersionOrder& a, const autoUpdateVersionOrder& b);

// The first artifact for "linux-x64", or null.
const autoUpdateArtifact* autoUpdateArtifactForPlatform(const autoUpdateManifest& m);

Result<std::string> downloadAutoUpdate(const std::string& manifestFinalURL, const std::string& version,
                                       const std::string& binaryName, const autoUpdateConfig& config,
                                       const autoUpdateArtifact& artifact, const std::string& ca_file = {});
// Unpacks a gzip-compressed tar (regular files and folders only, every
// path below the destination) into a folder, from its path or from the
// descriptor of an open file read from its start, into an open folder
// (nothing is made or opened through a link).
Error extractAutoUpdateArchive(const std::string& archivePath, const std::string& dest);
Error extractAutoUpdateArchiveAt(int archive, const trustedfs::Folder& dest);

// Unpadded base64url; nullopt for padding or any other character.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace kelvrin::selfupdate
