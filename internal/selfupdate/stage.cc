// Downloading, checking and unpacking a release into the install tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/base/crypto_api.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/cliutil/clean_path.h"
#include "internal/selfupdate/fetch.h"
#include "internal/selfupdate/folders.h"
#include "internal/selfupdate/libs.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/urls.h"

namespace kelvrin::selfupdate {
namespace {

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!strings::IsHexDigit(c)) return false;
  }
  return true;
}

Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  if (int err = base::WriteAll(fd, std::string_view(p, n))) {
    return Error::Format("write %s: %s", path, base::ErrnoText(err));
  }
  return Error();
}

}  // namespace

Result<std::string> downloadAutoUpdate(const std::string& manifestFinalURL, const std::string& version,
                                       const std::string& binaryName, const autoUpdateConfig& c,
                                       const autoUpdateArtifact& artifact, const std::string& ca_file) {
  if (!safeAutoUpdateVersion(version)) return Error("manifest has an unsafe release version");
  if (!safeAutoUpdateBinaryName(binaryName)) return Error("manifest has an unsafe binary name");
  if (!IsHex64(artifact.SHA256)) return Error("manifest has an invalid checksum");
  cliutil::URLParts origin;
  if (!cliutil::ParseURL(c.releaseBase, &origin)) return Error("manifest URL is outside the release origin");
  cliutil::URLParts mfinal;
  if (!cliutil::ParseURL(manifestFinalURL, &mfinal) || !sameAutoUpdateReleaseOrigin(manifestFinalURL, origin)) {
    return Error("manifest URL is outside the release origin");
  }
  cliutil::URLParts ref;
  if (!ParseAnyURL(artifact.URL, &ref)) return Error::Format("parse %s: invalid URL", artifact.URL);
  std::string resolved = ResolveURL(manifestFinalURL, artifact.URL);
  cliutil::URLParts rurl;
  if (!cliutil::ParseURL(resolved, &rurl) || (rurl.scheme != "https" && rurl.scheme != "http")) {
    return Error("artifact URL is not HTTP");
  }
  if (mfinal.scheme == "https" && rurl.scheme != "https") return Error("artifact URL weakens HTTPS");
  if (!sameAutoUpdateReleaseOrigin(resolved, origin)) return Error("artifact URL is outside the release origin");

  // The artifact goes to a file that no name leads to: what was hashed is
  // what is unpacked, read back through the same descriptor.
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  const std::string shown = state->Join(".download");
  auto made = MakeUnnamedFileAt(*state, ".download-", ".tar.gz");
  if (!made.ok()) return made.error();
  base::OwnedFd fd(*made);
  base::Sha256Stream digest;
  uint64_t copied = 0;
  bool too_large = false;
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.ca_file = ca_file;
  opts.origin = c.releaseBase;
  opts.sink = [&](std::string_view piece) -> Error {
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
  if (res->final_url.empty() || !cliutil::ParseURL(res->final_url, &afinal) || afinal.scheme.empty()) {
    return Error("artifact response has no final URL");
  }
  if (rurl.scheme == "https" && afinal.scheme != "https") return Error("artifact redirect downgraded HTTPS");
  if (!sameAutoUpdateReleaseOrigin(res->final_url, origin)) return Error("artifact redirect left the release origin");
  if (too_large) return Error("artifact exceeds size limit");
  auto sum = digest.HexDigest();
  if (!sum.ok()) return sum.error();
  if (!strings::EqualFold(*sum, artifact.SHA256)) return Error("artifact checksum mismatch");

  auto versions = OpenInstallFolder(c.installRoot + "/clis/" + binaryName + "/versions", true);
  if (!versions.ok()) return versions.error();
  auto staging = OpenSubfolder(*state, "versions", true);
  if (!staging.ok()) return staging.error();
  auto work_name = MakeTempFolderAt(*staging, ".update-");
  if (!work_name.ok()) return work_name.error();
  RemoveAtExit cleanup{*staging, *work_name};
  auto work = OpenSubfolder(*staging, *work_name, false);
  if (!work.ok()) return work.error();
  if (Error e = extractAutoUpdateArchiveAt(fd.get(), *work)) return e;
  struct stat st {};
  if (!StatAt(*work, binaryName, &st) || !S_ISREG(st.st_mode)) {
    return Error("artifact does not contain the CLI executable");
  }
  (void)fchmodat(work->fd(), binaryName.c_str(), 0755, 0);
  if (Error e = ReplaceFileAt(*work, ".kelvrin-update", autoUpdateConfigBytes(c), 0600)) return e;
  if (Error e = RemoveTreeAt(*versions, version)) return e;
  if (renameat(staging->fd(), work_name->c_str(), versions->fd(), version.c_str()) != 0) {
    return Error::Format("rename %s %s: %s", work->path(), versions->Join(version), base::ErrnoText(errno));
  }
  cleanup.armed = false;
  return versions->Join(version);
}

Error extractAutoUpdateArchive(const std::string& archivePath, const std::string& dest) {
  int fd = open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Format("open %s: %s", archivePath, base::ErrnoText(errno));
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::Format("open %s: not a regular file", archivePath);
  auto folder = OpenInstallFolder(dest, false);
  if (!folder.ok()) return folder.error();
  return extractAutoUpdateArchiveAt(fd, *folder);
}

namespace {

// The folder that holds member `parts` (all but the last), made as needed
// below `dest`, never through a link; the caller owns the descriptor.
Result<int> MemberFolder(const Folder& dest, const std::vector<std::string>& parts, size_t count,
                         const std::string& name) {
  int dir = dup(dest.fd());
  if (dir < 0) return Error::Format("open %s: %s", dest.path(), base::ErrnoText(errno));
  for (size_t i = 0; i < count; i++) {
    const char* part = parts[i].c_str();
    if (mkdirat(dir, part, 0755) != 0 && errno != EEXIST) {
      int err = errno;
      close(dir);
      return Error::Format("mkdir %s: %s", name, base::ErrnoText(err));
    }
    int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(dir);
    if (next < 0) return Error::Format("open %s: %s", name, base::ErrnoText(err));
    dir = next;
  }
  return dir;
}

}  // namespace

Error extractAutoUpdateArchiveAt(int archive, const Folder& dest) {
  auto reader = OpenTarGzFd(archive);
  if (!reader.ok()) return reader.error();
  ArchiveReader& r = **reader;
  uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = r.api->read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return Error();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error("archive: " + r.ErrorText());
    // Global extended headers (pax "g") are consumed by the reader itself.
    const char* p = r.api->entry_pathname(entry);
    std::string name = cliutil::CleanPath(p ? p : "");
    if (name == "." || name[0] == '/' || name == ".." || name.rfind("../", 0) == 0) {
      return Error("artifact contains an unsafe path");
    }
    // A clean relative path without "..": its parts are names below `dest`.
    std::vector<std::string> parts;
    for (size_t start = 0; start <= name.size();) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) slash = name.size();
      parts.push_back(name.substr(start, slash - start));
      start = slash + 1;
    }
    for (const auto& part : parts) {
      if (part.empty() || part == "." || part == "..") return Error("artifact path escapes destination");
    }
    const std::string target = dest.Join(name);
    unsigned type = r.api->entry_filetype(entry);
    bool link = r.api->entry_hardlink(entry) != nullptr || r.api->entry_symlink(entry) != nullptr;
    if (type == AE_IFREG && !link) {
      int64_t size = r.api->entry_size(entry);
      if (size < 0 || static_cast<uint64_t>(size) > kMaxArtifactBytes - total) {
        return Error("artifact member exceeds size limit");
      }
      auto dir = MemberFolder(dest, parts, parts.size() - 1, target);
      if (!dir.ok()) return dir.error();
      base::OwnedFd owned_dir(*dir);
      mode_t mode = r.api->entry_mode(entry) & 0777;
      if (mode == 0) mode = 0644;
      // Never through a link: the tree holds only what this loop made.
      int fd = openat(*dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return Error::Format("open %s: %s", target, base::ErrnoText(errno));
      base::OwnedFd out(fd);
      (void)fchmod(fd, mode);
      uint64_t left = static_cast<uint64_t>(size);
      char buf[64 * 1024];
      while (left > 0) {
        la_ssize_t n = r.api->read_data(r.a, buf, std::min<uint64_t>(sizeof buf, left));
        if (n < 0) return Error("archive: " + r.ErrorText());
        if (n == 0) return Error::Format("archive: %s is truncated", name);
        if (Error e = WriteAll(fd, buf, static_cast<size_t>(n), target)) return e;
        left -= static_cast<uint64_t>(n);
      }
      if (close(out.Release()) != 0) return Error::Format("close %s: %s", target, base::ErrnoText(errno));
      total += static_cast<uint64_t>(size);
    } else if (type == AE_IFDIR && !link) {
      auto dir = MemberFolder(dest, parts, parts.size(), target);
      if (!dir.ok()) return dir.error();
      close(*dir);
    } else {
      return Error("artifact contains an unsupported entry type");
    }
  }
}

}  // namespace kelvrin::selfupdate
