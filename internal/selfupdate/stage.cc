// Downloading, checking and unpacking a release into the install tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/base/crypto_api.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/cliutil/clean_path.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/fetch.h"
#include "internal/selfupdate/libs.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/urls.h"
#include "internal/trustedfs/remove_tree.h"

namespace kelvrin::selfupdate {
namespace {

// Accepts exactly 64 hex digits, the length of a hex SHA-256, in either case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!strings::IsHexDigit(c)) return false;
  }
  return true;
}

// Turns an errno from base::WriteAll into a message naming `path`.
Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  if (int err = base::WriteAll(fd, std::string_view(p, n))) {
    return Error::Format("write %s: %s", path, base::ErrnoText(err));
  }
  return Error();
}

}  // namespace

// Steps run in a fixed order. Manifest fields and URLs are checked before any network use. The
// artifact is then hashed while it downloads, and only a matching artifact is unpacked. The result
// is staged, and the version folder is swapped in last.
Result<std::string> downloadAutoUpdate(const std::string& manifestFinalURL, const std::string& version,
                                       const std::string& binaryName, const autoUpdateConfig& c,
                                       const autoUpdateArtifact& artifact, const std::string& ca_file) {
  if (!safeAutoUpdateVersion(version)) return Error("manifest has an unsafe release version");
  if (!safeAutoUpdateBinaryName(binaryName)) return Error("manifest has an unsafe binary name");
  if (!IsHex64(artifact.SHA256)) return Error("manifest has an invalid checksum");
  cliutil::URLParts origin;
  // The release base defines the origin that both the manifest and the artifact must share.
  if (!cliutil::ParseURL(c.releaseBase, &origin)) return Error("manifest URL is outside the release origin");
  cliutil::URLParts mfinal;
  if (!cliutil::ParseURL(manifestFinalURL, &mfinal) || !sameAutoUpdateReleaseOrigin(manifestFinalURL, origin)) {
    return Error("manifest URL is outside the release origin");
  }
  cliutil::URLParts ref;
  if (!ParseAnyURL(artifact.URL, &ref)) return Error::Format("parse %s: invalid URL", artifact.URL);
  // The artifact reference is resolved against the manifest's final URL, so relative references
  // work.
  std::string resolved = ResolveURL(manifestFinalURL, artifact.URL);
  cliutil::URLParts rurl;
  if (!cliutil::ParseURL(resolved, &rurl) || (rurl.scheme != "https" && rurl.scheme != "http")) {
    return Error("artifact URL is not HTTP");
  }
  // An HTTPS manifest may not point to a plain HTTP artifact.
  if (mfinal.scheme == "https" && rurl.scheme != "https") return Error("artifact URL weakens HTTPS");
  if (!sameAutoUpdateReleaseOrigin(resolved, origin)) return Error("artifact URL is outside the release origin");

  // The artifact goes to a file that no name leads to: what was hashed is
  // what is unpacked, read back through the same descriptor.
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  // This path is used only in error messages. The file itself is unnamed.
  const std::string shown = state->Shown(".download");
  auto made = state->CreateUnnamedFile(kDownloadPrefix, kDownloadSuffix);
  if (!made.ok()) return made.error();
  base::OwnedFd fd = std::move(*made);
  base::Sha256Stream digest;
  uint64_t copied = 0;
  bool too_large = false;
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.ca_file = ca_file;
  opts.origin = c.releaseBase;
  opts.sink = [&](std::string_view piece) -> Error {
    // At most kMaxArtifactBytes + 1 bytes are kept, and the extra byte signals overflow. For
    // example, with a limit of 10, 8 copied and a 5-byte piece, room is 3, so copied reaches 11
    // and too_large is set.
    uint64_t room = kMaxArtifactBytes + 1 - copied;
    if (piece.size() > room) piece = piece.substr(0, room);
    digest.Update(piece);
    copied += piece.size();
    if (Error e = WriteAll(fd.get(), piece.data(), piece.size(), shown)) return e;
    if (copied > kMaxArtifactBytes) {
      too_large = true;
      return Error("artifact exceeds size limit");
    }
    return Error();
  };
  auto res = Fetch(resolved, opts);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("artifact returned " + res->status_line);
  cliutil::URLParts afinal;
  // The checks are repeated on the URL reached after redirects.
  if (res->final_url.empty() || !cliutil::ParseURL(res->final_url, &afinal) || afinal.scheme.empty()) {
    return Error("artifact response has no final URL");
  }
  if (rurl.scheme == "https" && afinal.scheme != "https") return Error("artifact redirect downgraded HTTPS");
  if (!sameAutoUpdateReleaseOrigin(res->final_url, origin)) return Error("artifact redirect left the release origin");
  // Checked after the redirect checks, so an origin error is reported first.
  if (too_large) return Error("artifact exceeds size limit");
  auto sum = digest.HexDigest();
  if (!sum.ok()) return sum.error();
  // The manifest checksum may be in either case.
  if (!strings::EqualFold(*sum, artifact.SHA256)) return Error("artifact checksum mismatch");

  auto versions = trustedfs::Folder::Open(c.installRoot + "/clis/" + binaryName + "/versions", 0755);
  if (!versions.ok()) return versions.error();
  auto staging = state->Sub("versions", 0755);
  if (!staging.ok()) return staging.error();
  // Unpacking happens in a temporary folder under the update state. `cleanup` removes it on every
  // early return.
  auto work_name = staging->MakeTempSub(kUnpackPrefix);
  if (!work_name.ok()) return work_name.error();
  RemoveAtExit cleanup{*staging, *work_name};
  auto work = staging->Sub(*work_name);
  if (!work.ok()) return work.error();
  if (Error e = extractAutoUpdateArchiveAt(fd.get(), *work)) return e;
  // The executable must be a regular file at the archive's top level.
  auto st = work->Stat(binaryName);
  if (!st.ok() || !S_ISREG(st->st_mode)) {
    return Error("artifact does not contain the CLI executable");
  }
  (void)work->SetMode(binaryName, 0755);
  // A copy of the config goes inside the new version folder.
  if (Error e = trustedfs::ReplaceFileIn(*work, ".kelvrin-update", autoUpdateConfigBytes(c), 0600)) return e;
  // Only a folder of this version that is not live is replaced: the one
  // the launcher leads to stays as it is.
  if (autoUpdateVersionLive(c, binaryName, version)) {
    return Error::Format("%s %s is the live release; it is left as it is", binaryName, version);
  }
  // Any older folder for this version is removed before the rename, so the rename lands on a free
  // name.
  if (Error e = trustedfs::RemoveTree(*versions, version)) return e;
  if (Error e = staging->RenameInto(*work_name, *versions, version)) return e;
  // Disarming after a successful rename keeps the installed folder.
  cleanup.armed = false;
  return versions->Shown(version);
}

Error extractAutoUpdateArchive(const std::string& archivePath, const std::string& dest) {
  using Open = trustedfs::PlaceOptions::Open;
  // The last path component is not followed, so a link at `archivePath` is not opened as the
  // archive.
  auto archive = trustedfs::FilePlace::Find(archivePath, {.follow_last = false, .open = Open::kRead});
  if (!archive.ok()) return archive.error();
  auto folder = trustedfs::Folder::Open(dest);
  if (!folder.ok()) return folder.error();
  return extractAutoUpdateArchiveAt(archive->file.get(), *folder);
}

namespace {

// The folder of member `parts` (their first `count`): each entered from
// the one before it, from `dest` on, made where missing, never through a
// link. `dest` itself, or the last one entered, which `*held` keeps.
Result<const trustedfs::Folder*> MemberFolder(const trustedfs::Folder& dest, const std::vector<std::string>& parts,
                                              size_t count, std::optional<trustedfs::Folder>* held) {
  // Each step opens or makes one component below the previous one. `*held` keeps the last folder
  // alive for the returned pointer.
  const trustedfs::Folder* dir = &dest;
  for (size_t i = 0; i < count; i++) {
    auto next = dir->Sub(parts[i], 0755);
    if (!next.ok()) return next.error();
    *held = std::move(*next);
    dir = &**held;
  }
  return dir;
}

}  // namespace

// Reads entries until end of archive. Only regular files and directories are written. Links and
// other types stop the extraction with an error.
Error extractAutoUpdateArchiveAt(int archive, const trustedfs::Folder& dest) {
  auto reader = OpenTarGzFd(archive);
  if (!reader.ok()) return reader.error();
  ArchiveReader& r = **reader;
  uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    // Warnings are tolerated. Any other non-EOF code aborts.
    int rc = r.api->read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return Error();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error("archive: " + r.ErrorText());
    // Global extended headers (pax "g") are consumed by the reader itself.
    const char* p = r.api->entry_pathname(entry);
    // Cleaning folds ".." before the test, so "a/../../x" becomes "../x" and is rejected.
    std::string name = cliutil::CleanPath(p ? p : "");
    if (name == "." || name[0] == '/' || name == ".." || name.rfind("../", 0) == 0) {
      return Error("artifact contains an unsafe path");
    }
    // A clean relative path without "..": its parts are names below `dest`.
    std::vector<std::string> parts;
    // Splits on '/', for example "a/b/c" into "a", "b", "c". The loop runs through the position
    // one past the end so that the last part is taken.
    for (size_t start = 0; start <= name.size();) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) slash = name.size();
      parts.push_back(name.substr(start, slash - start));
      start = slash + 1;
    }
    for (const auto& part : parts) {
      if (part.empty() || part == "." || part == "..") return Error("artifact path escapes destination");
    }
    const std::string target = dest.Shown(name);
    unsigned type = r.api->entry_filetype(entry);
    // A link flag on a file or directory entry sends it to the rejection branch.
    bool link = r.api->entry_hardlink(entry) != nullptr || r.api->entry_symlink(entry) != nullptr;
    if (type == AE_IFREG && !link) {
      int64_t size = r.api->entry_size(entry);
      // `total` is the bytes already written by earlier members. Each new size must fit in what
      // remains of kMaxArtifactBytes, so the cap covers the whole archive.
      if (size < 0 || static_cast<uint64_t>(size) > kMaxArtifactBytes - total) {
        return Error("artifact member exceeds size limit");
      }
      std::optional<trustedfs::Folder> held;
      // Parent folders only, so the last part is the file's own name.
      auto found = MemberFolder(dest, parts, parts.size() - 1, &held);
      if (!found.ok()) return found.error();
      const trustedfs::Folder* dir = *found;
      mode_t mode = r.api->entry_mode(entry) & 0777;
      // A member with no permission bits gets 0644.
      if (mode == 0) mode = 0644;
      // A member named again replaces the one before it; a file is made
      // afresh, never opened through what is at its name.
      if (Error e = dir->Remove(parts.back())) return e;
      auto made = dir->CreateFile(parts.back(), mode);
      if (!made.ok()) return made.error();
      base::OwnedFd out = std::move(*made);
      const int fd = out.get();
      uint64_t left = static_cast<uint64_t>(size);
      char buf[64 * 1024];
      // Reads exactly the header's size. Running short before then is reported as truncation.
      while (left > 0) {
        la_ssize_t n = r.api->read_data(r.a, buf, std::min<uint64_t>(sizeof buf, left));
        if (n < 0) return Error("archive: " + r.ErrorText());
        if (n == 0) return Error::Format("archive: %s is truncated", name);
        if (Error e = WriteAll(fd, buf, static_cast<size_t>(n), target)) return e;
        left -= static_cast<uint64_t>(n);
      }
      // The descriptor is closed explicitly so that a failed close is reported instead of being
      // lost.
      if (close(out.Release()) != 0) return Error::Format("close %s: %s", target, base::ErrnoText(errno));
      total += static_cast<uint64_t>(size);
    } else if (type == AE_IFDIR && !link) {
      std::optional<trustedfs::Folder> held;
      // Makes the folder and every missing parent. A folder that already exists is entered as it
      // is.
      auto found = MemberFolder(dest, parts, parts.size(), &held);
      if (!found.ok()) return found.error();
    } else {
      return Error("artifact contains an unsupported entry type");
    }
  }
}

}  // namespace kelvrin::selfupdate
