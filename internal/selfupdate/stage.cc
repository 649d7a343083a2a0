// Downloading, checking and unpacking a release into the install tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/fd.h"
#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/client/crypto_api.h"
#include "internal/cliutil/atomic_file.h"
#include "internal/cliutil/clean_path.h"
#include "internal/selfupdate/fetch.h"
#include "internal/selfupdate/libs.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/urls.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;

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

// Removes a path (and everything below it) when it goes out of scope,
// unless disarmed.
struct RemoveOnExit {
  std::string path;
  bool armed = true;
  ~RemoveOnExit() {
    if (armed && !path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

}  // namespace

Result<std::string> downloadAutoUpdate(const std::string& manifestFinalURL, const std::string& version,
                                       const std::string& binaryName, const autoUpdateConfig& c,
                                       const autoUpdateArtifact& artifact, const std::string& ca_file) {
  if (!safeAutoUpdateVersion(version)) return Error("manifest has an unsafe release version");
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

  std::string state = autoUpdateStateDir(c);
  if (Error e = cliutil::MkdirAll(state, 0755)) return e;
  std::string tmpl = state + "/.download-XXXXXX.tar.gz";
  int fd = mkostemps(tmpl.data(), 7, O_CLOEXEC);
  if (fd < 0) return Error::Format("create temporary file in %s: %s", state, base::ErrnoText(errno));
  RemoveOnExit tmp{tmpl};
  client::Sha256Stream digest;
  uint64_t copied = 0;
  bool too_large = false;
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.ca_file = ca_file;
  opts.sink = [&](std::string_view piece) -> Error {
    uint64_t room = kMaxArtifactBytes + 1 - copied;
    if (piece.size() > room) piece = piece.substr(0, room);
    digest.Update(piece);
    copied += piece.size();
    if (Error e = WriteAll(fd, piece.data(), piece.size(), tmpl)) return e;
    if (copied > kMaxArtifactBytes) {
      too_large = true;
      return Error("artifact exceeds size limit");
    }
    return Error();
  };
  auto res = Fetch(resolved, opts);
  int close_rc = close(fd);
  int close_errno = errno;
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("artifact returned " + res->status_line);
  cliutil::URLParts afinal;
  if (res->final_url.empty() || !cliutil::ParseURL(res->final_url, &afinal) || afinal.scheme.empty()) {
    return Error("artifact response has no final URL");
  }
  if (rurl.scheme == "https" && afinal.scheme != "https") return Error("artifact redirect downgraded HTTPS");
  if (!sameAutoUpdateReleaseOrigin(res->final_url, origin)) return Error("artifact redirect left the release origin");
  if (close_rc != 0) return Error::Format("close %s: %s", tmpl, base::ErrnoText(close_errno));
  if (too_large) return Error("artifact exceeds size limit");
  auto sum = digest.HexDigest();
  if (!sum.ok()) return sum.error();
  if (!strings::EqualFold(*sum, artifact.SHA256)) return Error("artifact checksum mismatch");
  if (!safeAutoUpdateBinaryName(binaryName)) return Error("manifest has an unsafe binary name");

  std::string versions = c.installRoot + "/clis/" + binaryName + "/versions";
  if (Error e = cliutil::MkdirAll(versions, 0755)) return e;
  std::string staging = autoUpdateStagingDir(c);
  if (Error e = cliutil::MkdirAll(staging, 0755)) return e;
  std::string dtmpl = staging + "/.update-XXXXXX";
  if (mkdtemp(dtmpl.data()) == nullptr) {
    return Error::Format("create temporary directory in %s: %s", staging, base::ErrnoText(errno));
  }
  RemoveOnExit work{dtmpl};
  if (Error e = extractAutoUpdateArchive(tmpl, dtmpl)) return e;
  std::string exe = dtmpl + "/" + binaryName;
  struct stat st {};
  if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("artifact does not contain the CLI executable");
  }
  (void)chmod(exe.c_str(), 0755);
  if (Error e = writeAutoUpdateConfig(dtmpl + "/.kelvrin-update", c)) return e;
  std::string target = versions + "/" + version;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return Error::Format("remove %s: %s", target, ec.message());
  if (rename(dtmpl.c_str(), target.c_str()) != 0) {
    return Error::Format("rename %s %s: %s", dtmpl, target, base::ErrnoText(errno));
  }
  work.armed = false;
  return target;
}

Error extractAutoUpdateArchive(const std::string& archivePath, const std::string& dest) {
  auto reader = OpenTarGzFile(archivePath);
  if (!reader.ok()) return reader.error();
  ArchiveReader& r = **reader;
  uint64_t total = 0;
  std::string root = cliutil::CleanPath(dest);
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
    std::string target = cliutil::CleanPath(root + "/" + name);
    if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0 ||
        (root != "/" && target[root.size()] != '/')) {
      return Error("artifact path escapes destination");
    }
    unsigned type = r.api->entry_filetype(entry);
    bool link = r.api->entry_hardlink(entry) != nullptr || r.api->entry_symlink(entry) != nullptr;
    if (type == AE_IFREG && !link) {
      int64_t size = r.api->entry_size(entry);
      if (size < 0 || static_cast<uint64_t>(size) > kMaxArtifactBytes - total) {
        return Error("artifact member exceeds size limit");
      }
      std::string dir = target.substr(0, target.rfind('/'));
      if (Error e = cliutil::MkdirAll(dir, 0755)) return e;
      mode_t mode = r.api->entry_mode(entry) & 0777;
      if (mode == 0) mode = 0644;
      // Never through a link: the tree holds only what this loop made.
      int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return Error::Format("open %s: %s", target, base::ErrnoText(errno));
      (void)fchmod(fd, mode);
      uint64_t left = static_cast<uint64_t>(size);
      char buf[64 * 1024];
      while (left > 0) {
        la_ssize_t n = r.api->read_data(r.a, buf, std::min<uint64_t>(sizeof buf, left));
        if (n < 0) {
          close(fd);
          return Error("archive: " + r.ErrorText());
        }
        if (n == 0) {
          close(fd);
          return Error::Format("archive: %s is truncated", name);
        }
        if (Error e = WriteAll(fd, buf, static_cast<size_t>(n), target)) {
          close(fd);
          return e;
        }
        left -= static_cast<uint64_t>(n);
      }
      if (close(fd) != 0) return Error::Format("close %s: %s", target, base::ErrnoText(errno));
      total += static_cast<uint64_t>(size);
    } else if (type == AE_IFDIR && !link) {
      if (Error e = cliutil::MkdirAll(target, 0755)) return e;
    } else {
      return Error("artifact contains an unsupported entry type");
    }
  }
}

}  // namespace kelvrin::selfupdate
