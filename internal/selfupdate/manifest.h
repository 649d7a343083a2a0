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

bool safeAutoUpdateVersion(std::string_view v);
bool safeAutoUpdateBinaryName(std::string_view name);
inline bool safeAutoUpdateSkillName(std::string_view name) { return safeAutoUpdateBinaryName(name); }

// Whether a manifest moves the installation (going by `installedName` at
// version `current`) on: a newer version, under any name, or one whose
// forceUpdateFrom names `current` (to an older version, or to the same
// version under another name). A release that moves installations to a new
// name therefore carries a version above every version it moves from (the
// versions go on across the rename), or forceUpdateFrom naming the one
// version it moves.
bool shouldApplyAutoUpdateManifest(std::string_view installedName, std::string_view current,
                                   const autoUpdateManifest& m);
bool shouldApplyAutoUpdate(std::string_view current, std::string_view next, std::string_view forceFrom);
std::optional<std::vector<uint64_t>> numericAutoUpdateVersion(std::string_view v);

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
Error extractAutoUpdateArchiveAt(int archive, const Folder& dest);

// Unpadded base64url; nullopt for padding or any other character.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace kelvrin::selfupdate
