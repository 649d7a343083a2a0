/*
 * Carries the `update` command from finding the latest release to writing the new executable.
 * GetWhole downloads a whole body under a size bound. fetchLatestRelease passes the feed's JSON to
 * parseReleaseRecord, while fetchLatestFromMirror builds the release from the site's
 * checksums.txt, whose names become assets. semverNewer decides whether a tag is newer.
 * verifyChecksum checks a downloaded archive against checksums.txt, and extractBinary takes the
 * kelvrin member out of the gzip tar in memory. replaceExecutableAt finds the target through
 * trustedfs and replaces it inside the folder that lookup opened.
 */
#include "internal/selfupdate/release.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/base/crypto_api.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/jsontext/json.h"
#include "internal/selfupdate/fetch.h"
#include "internal/selfupdate/libs.h"
#include "internal/selfupdate/settings.h"

namespace kelvrin::selfupdate {
namespace {

// Nothing the release feed or site serves comes near this; it keeps a
// misbehaving server from filling memory.
constexpr size_t kMaxDownload = size_t{512} << 20;

// A value of only white space trims to "", so the callers fall back to the build's setting.
std::string EnvTrimmed(const base::Environment& env, const char* name) {
  return std::string(strings::TrimSpace(env.Get(name)));
}

// Collects the response through the sink, checking the bound before each append so the body never
// exceeds limit. The error text depends on the bound. With the smaller kMaxReleaseRecord (512 <<
// 10) it reads "exceeds 512 KiB", since limit >> 10 = 512. With the default bound it gives the
// byte count. A non-200 status is formatted into status_format, which takes the status (%d) and
// then the URL (%s).
Result<std::string> GetWhole(const std::string& url, const base::Environment& env,
                             std::chrono::milliseconds timeout, const char* status_format, int* status_out,
                             size_t limit = kMaxDownload) {
  std::string body;
  FetchOptions opts;
  opts.timeout = timeout;
  opts.ca_file = env.Get("SSL_CERT_FILE");
  // A piece that would go past limit is not appended, even in part; the sink returns the error
  // instead.
  opts.sink = [&](std::string_view piece) -> Error {
    if (body.size() + piece.size() > limit) {
      if (limit < kMaxDownload) return Error::Format("the answer of %s exceeds %zu KiB", url, limit >> 10);
      return Error::Format("download exceeds %zu bytes for %s", limit, url);
    }
    body.append(piece);
    return Error();
  };
  auto res = Fetch(url, opts);
  if (!res.ok()) return res.error();
  // The status is written before the 200 check, so a caller that asks still sees a 404.
  if (status_out) *status_out = res->status;
  if (res->status != 200) return Error::Format(status_format, res->status, url);
  return body;
}

// Builds the message "op path: reason", such as "readlink /proc/self/exe: ...".
std::string ErrnoError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + base::ErrnoText(err);
}

}  // namespace

std::string resolvedUpdateRepo(const base::Environment& env) {
  std::string v = EnvTrimmed(env, "KELVRIN_UPDATE_REPO");
  return v.empty() ? Settings().updateRepo : v;
}

std::string updateAPIBase(const base::Environment& env) {
  std::string v = cliutil::TrimTrailingSlashes(EnvTrimmed(env, "KELVRIN_UPDATE_API_BASE"));
  return v.empty() ? Settings().feedBase : v;
}

std::string updateMirrorBase(const base::Environment& env) {
  std::string v = cliutil::TrimTrailingSlashes(EnvTrimmed(env, "KELVRIN_UPDATE_MIRROR"));
  return v.empty() ? Settings().releaseSiteBase : v;
}

Result<ghRelease> fetchLatestRelease(const std::string& repo, const base::Environment& env) {
  // The repository is inserted as given, such as "o/r" giving ".../repos/o/r/releases/latest".
  std::string url = updateAPIBase(env) + "/repos/" + repo + "/releases/latest";
  auto body = GetWhole(url, env, std::chrono::seconds(20), "release lookup returned HTTP %d for %s", nullptr,
                       kMaxReleaseRecord);
  if (!body.ok()) return body.error();
  return parseReleaseRecord(*body);
}

// Splits on '\n' only. Inside a line, runs of IsSpace characters separate the fields, so a
// trailing '\r' adds no field. Only lines with exactly two fields count. "abc  f.tgz" gives
// ("abc", "f.tgz"), while "abc *f.tgz" gives the name "*f.tgz". The loop condition start <= size
// also covers a last line without a newline; empty text is one empty line and yields nothing.
std::vector<std::pair<std::string, std::string>> checksumLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && strings::IsSpace(line[i])) i++;
      size_t j = i;
      while (j < line.size() && !strings::IsSpace(line[j])) j++;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() == 2) out.emplace_back(std::string(fields[0]), std::string(fields[1]));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Every counted line becomes an asset under base. The digests are not used here; verifyChecksum
// checks them later against the same file.
Result<ghRelease> fetchLatestFromMirror(const base::Environment& env) {
  std::string base = updateMirrorBase(env);
  auto sums = GetWhole(base + "/checksums.txt", env, std::chrono::seconds(300), "download returned HTTP %d for %s",
                       nullptr, kMaxReleaseRecord);
  if (!sums.ok()) return sums.error();
  ghRelease rel;
  for (const auto& [digest, name] : checksumLines(*sums)) {
    (void)digest;
    // Only the first suitable name sets the tag. "kelvrin_2.0.3_linux_amd64.tar.gz" leaves rest
    // "2.0.3_linux_amd64.tar.gz", and the first '_' at 5 gives "v2.0.3". "kelvrin_",
    // "kelvrin_nounderscore" and "kelvrin__x" (with '_' at 0) set nothing.
    if (rel.TagName.empty() && name.rfind("kelvrin_", 0) == 0) {
      // 8 is the length of "kelvrin_".
      std::string rest = name.substr(8);
      size_t us = rest.find('_');
      if (us != std::string::npos && us > 0) rel.TagName = std::string("v").append(rest, 0, us);
    }
    rel.Assets.push_back({name, base + "/" + name});
  }
  if (rel.TagName.empty()) {
    return Error::Format("mirror checksums.txt at %s lists no kelvrin_<version>_* asset", base);
  }
  // checksums.txt is listed last, after every name it contains.
  rel.Assets.push_back({"checksums.txt", base + "/checksums.txt"});
  return rel;
}

namespace {

void ParseSemver(std::string_view v, uint64_t out[3]) {
  v = strings::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::string_view parts[3];
  for (int i = 0; i < 3; i++) {
    if (i == 2) {
      parts[i] = v;
      break;
    }
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) {
      parts[i] = v;
      v = std::string_view();
      for (int k = i + 1; k < 3; k++) parts[k] = std::string_view();
      break;
    }
    parts[i] = v.substr(0, dot);
    v = v.substr(dot + 1);
  }
  for (int i = 0; i < 3; i++) {
    out[i] = 0;
    std::string_view p = parts[i];
    // At most 19 digits cannot overflow uint64_t, whose largest value has 20.
    bool ok = !p.empty() && p.size() <= 19;
    uint64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // A part beyond the range of a signed 64-bit integer is not a number.
    if (ok && n <= static_cast<uint64_t>(INT64_MAX)) out[i] = n;
  }
}

}  // namespace

// Compares major, then minor, then patch; the first difference decides. Equal triples are not
// newer, so "2.0.1" against "2.0.1-rc1" is false.
bool semverNewer(std::string_view current, std::string_view latest) {
  uint64_t c[3], l[3];
  ParseSemver(current, c);
  ParseSemver(latest, l);
  for (int i = 0; i < 3; i++) {
    if (c[i] != l[i]) return l[i] > c[i];
  }
  return false;
}

// Only the linux_amd64 archive name is ever asked for.
std::string updateAssetName(std::string_view version) {
  return "kelvrin_" + std::string(version) + "_linux_amd64.tar.gz";
}

// Bound by kMaxDownload (512 MiB) with a 300 s timeout.
Result<std::string> downloadBytes(const std::string& url, const base::Environment& env) {
  return GetWhole(url, env, std::chrono::seconds(300), "download returned HTTP %d for %s", nullptr);
}

// The first counted line naming asset decides, and later lines for the same asset are never looked
// at. The digests are compared as exact strings, so an upper-case digest in the file does not
// match the computed one.
Error verifyChecksum(std::string_view checksums, std::string_view asset, std::string_view archive) {
  base::Sha256Stream sum;
  sum.Update(archive);
  auto got = sum.HexDigest();
  if (!got.ok()) return got.error();
  for (const auto& [digest, name] : checksumLines(checksums)) {
    if (name != asset) continue;
    if (digest != *got) {
      return Error("checksum mismatch for " + std::string(asset) + ": expected " + digest + ", got " + *got);
    }
    return Error();
  }
  return Error("no checksum entry for " + std::string(asset));
}

// ARCHIVE_WARN headers are still used. The base name is taken after trailing slashes are trimmed:
// "dist/bin/kelvrin" gives "kelvrin". For a name without '/', rfind gives npos, and npos + 1 wraps
// to 0, so the whole name is used.
Result<std::string> extractBinary(std::string_view archive) {
  auto reader = OpenTarGzMemory(archive);
  if (!reader.ok()) return reader.error();
  ArchiveReader& r = **reader;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = r.api->read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Error("archive: " + r.ErrorText());
    const char* p = r.api->entry_pathname(entry);
    // A member without a path name gets "" and is passed over.
    const std::string name = cliutil::TrimTrailingSlashes(p ? p : "");
    const std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
    // A member named kelvrin that is not a regular file (a link, a folder)
    // is passed over: only file content is ever installed.
    bool regular = r.api->entry_filetype(entry) == AE_IFREG && r.api->entry_hardlink(entry) == nullptr &&
                   r.api->entry_symlink(entry) == nullptr;
    if (base != "kelvrin" || !regular) continue;
    std::string out;
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = r.api->read_data(r.a, buf, sizeof buf);
      if (n < 0) return Error("archive: " + r.ErrorText());
      if (n == 0) break;
      // The bound is checked before the append, so the copy never exceeds kMaxDownload.
      if (out.size() + static_cast<size_t>(n) > kMaxDownload) return Error("archive: kelvrin is too large");
      out.append(buf, static_cast<size_t>(n));
    }
    // If fewer bytes were read than the header announces, the member is reported as truncated.
    if (r.api->entry_size(entry) != static_cast<la_int64_t>(out.size())) {
      return Error("archive: kelvrin is truncated");
    }
    return out;
  }
  // Reached when no member is a regular file named kelvrin.
  return Error::Format("%s not found in archive", "kelvrin");
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // One byte is kept back, and the string is built from the length readlink returned, because
  // readlink adds no terminating NUL.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error(ErrnoError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// realpath resolves every link and "." or ".." on the way, so the result names the file itself.
Result<std::string> resolvedPath(const std::string& exe) {
  char resolved[PATH_MAX];
  if (realpath(exe.c_str(), resolved) == nullptr) return Error(ErrnoError("realpath", exe, errno));
  return std::string(resolved);
}

}  // namespace

// Resolves the running executable fully with realpath. Nothing is written.
Result<std::string> replacementTarget() {
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  return resolvedPath(*exe);
}

Result<std::string> replaceExecutable(std::string_view bytes) {
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  return replaceExecutableAt(*exe, bytes);
}

Result<std::string> replaceExecutableAt(const std::string& exe, std::string_view bytes) {
  // Walked as every trusted path is (its links followed, none of them nor
  // any folder on the way another user's), and replaced in the folder that
  // walk opened: the new program is written beside the old one afresh
  // (never through a link left or planted there) and renamed over it,
  // every step relative to that folder, never by its name again.
  auto place = trustedfs::FilePlace::Find(exe, {.existing = true});
  if (!place.ok()) {
    const Error& err = place.error();
    // Nothing there (or a name on the way that is no folder): said as the
    // system's resolution of the path says it, where it fails.
    if (err.Is(trustedfs::ErrNoSuchFile()) || err.Is(trustedfs::ErrNotFolder())) {
      // If realpath fails here, its error is returned, naming the point where the system's own
      // resolution fails. If it succeeds, the trustedfs error is returned unchanged.
      auto resolved = resolvedPath(exe);
      if (!resolved.ok()) return resolved.error();
    }
    return err;
  }
  // Named as the folder it acts in is known to the system.
  auto dir = resolvedPath(place->folder.FdPath());
  if (!dir.ok()) return dir.error();
  // A folder of "/" is special-cased so the result is "/kelvrin", not "//kelvrin".
  const std::string shown = *dir == "/" ? "/" + place->name : *dir + "/" + place->name;
  // The new bytes get mode 0755. A failure is passed through Retold with both the place's shown
  // name and the resolved name.
  if (Error e = trustedfs::ReplaceFileIn(place->folder, place->name, bytes, 0755)) return trustedfs::Retold(e, place->Shown(), shown);
  // For a link dir/kelvrin pointing to dir/real-kelvrin, this returns dir/real-kelvrin.
  return shown;
}

}  // namespace kelvrin::selfupdate
