// The `update` command's machinery: the release feed (the latest-release
// operation of a GitHub-style REST API) with the release site as fallback,
// version comparison, checksum verification, taking the executable out of
// the release archive and replacing the running executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"

namespace kelvrin::selfupdate {

struct ghAsset {
  std::string Name;  // name
  std::string URL;   // browser_download_url
};

struct ghRelease {
  std::string TagName;  // tag_name
  std::vector<ghAsset> Assets;
};

// The most the release feed's answer (or the release site's checksums.txt)
// may hold: a release record with hundreds of assets and long notes is well
// below it.
inline constexpr size_t kMaxReleaseRecord = size_t{512} << 10;

// The release record of the feed's answer: tag_name, and name and
// browser_download_url of each of assets (null or absent members are
// empty; any other member is skipped unread). Read in one pass without
// building a tree: what it holds is the answer's strings that it keeps.
Result<ghRelease> parseReleaseRecord(std::string_view body);

// KELVRIN_UPDATE_REPO, KELVRIN_UPDATE_API_BASE and KELVRIN_UPDATE_MIRROR
// (trimmed; the two bases without trailing "/"), else the build's values.
std::string resolvedUpdateRepo(const base::Environment& env);
std::string updateAPIBase(const base::Environment& env);
std::string updateMirrorBase(const base::Environment& env);

// Requests honour the environment's SSL_CERT_FILE.
Result<ghRelease> fetchLatestRelease(const std::string& repo, const base::Environment& env);
Result<ghRelease> fetchLatestFromMirror(const base::Environment& env);

// Whether `latest` is a newer major.minor.patch than `current`.
bool semverNewer(std::string_view current, std::string_view latest);

// "kelvrin_<version>_linux_amd64.tar.gz".
std::string updateAssetName(std::string_view version);

// The whole body of a GET (300 s for the whole exchange).
Result<std::string> downloadBytes(const std::string& url, const base::Environment& env);

// The counting lines of checksums.txt: exactly two white-space separated
// fields, digest then file name.
std::vector<std::pair<std::string, std::string>> checksumLines(std::string_view text);

Error verifyChecksum(std::string_view checksums, std::string_view asset, std::string_view archive);

// The first member of the gzip-compressed tar archive whose last path
// element is "kelvrin" and that is a regular file.
Result<std::string> extractBinary(std::string_view archive);

// Writes the bytes beside the running executable (symbolic links resolved)
// and renames them over it; gives the replaced path.
Result<std::string> replaceExecutable(std::string_view bytes);
// The same for a given path (the running executable's, or a test's).
Result<std::string> replaceExecutableAt(const std::string& exe, std::string_view bytes);

// The running executable's path (/proc/self/exe).
Result<std::string> executablePath();
// The file replaceExecutable would replace: the running executable with
// symbolic links resolved. Writes nothing.
Result<std::string> replacementTarget();

}  // namespace kelvrin::selfupdate
