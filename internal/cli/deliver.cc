/*
 * Parses a --deliver spec into a scheme and a target, then sends finished output to that sink.
 * ParseDeliverSink checks the spec up front, and Deliver later dispatches on the scheme it
 * produced. A file is first written to a sibling ".tmp" file and then renamed over the target,
 * creating any missing parent directories. A webhook gets the data as one POST, and any status of
 * 400 or more becomes an error. The "stdout" sink does nothing here and succeeds.
 */
#include "internal/cli/deliver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal/client/http.h"
#include "internal/cliutil/context.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cli {

namespace {

// Builds a message such as "open /x/y.tmp: <strerror text>" from the errno value passed in. The
// value must be captured before any other call can change errno.
Error Errno(const std::string& op, const std::string& path, int e) {
  return Error(op + " " + path + ": " + std::strerror(e));
}

// mkdir -p with mode 0755 for the missing parts.
Error MakeDirs(const std::string& dir) {
  // Recurses on the parent first, so for "a/b/c" it creates "a", then "a/b", then "a/b/c". A path
  // that exists but is not a directory is an error.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  // The slash > 0 check stops "/x" from recursing into an empty string; "/" itself always exists
  // and stats as a directory.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST is tolerated, because the directory can appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return Error();
}

}  // namespace

Result<DeliverSink> ParseDeliverSink(std::string_view spec) {
  // Only the bare word "stdout" or an empty spec selects stdout. "stdout:x" reaches the
  // unknown-scheme error below.
  if (spec.empty() || spec == "stdout") return DeliverSink{"stdout", ""};
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) {
    return Error("unknown --deliver sink " + textfmt::Quote(spec) +
                 ": expected scheme:target (supported: stdout, file:<path>, webhook:<url>)");
  }
  std::string scheme(spec.substr(0, colon));
  std::string target(spec.substr(colon + 1));
  if (scheme == "file") {
    // "file:" with nothing after the colon is rejected here, not when writing.
    if (target.empty()) return Error("--deliver file:<path> requires a path");
    return DeliverSink{"file", target};
  }
  if (scheme == "webhook") {
    // rfind(prefix, 0) tests only position 0, so it acts as a starts-with check.
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0) {
      return Error("--deliver webhook:<url> requires an http:// or https:// URL, got " + textfmt::Quote(target));
    }
    return DeliverSink{"webhook", target};
  }
  return Error("unknown --deliver scheme " + textfmt::Quote(scheme) + " (supported: stdout, file, webhook)");
}

Error Deliver(std::string_view scheme, std::string_view target, std::string_view data, bool compact) {
  if (scheme == "file") return deliverFile(std::string(target), data);
  if (scheme == "webhook") return deliverWebhook(std::string(target), data, compact);
  // An empty scheme is treated like stdout and succeeds without writing anything.
  if (scheme == "stdout" || scheme.empty()) return Error();
  return Error("unsupported deliver sink " + textfmt::Quote(scheme));
}

Error deliverFile(const std::string& path, std::string_view data) {
  size_t slash = path.find_last_of('/');
  // "/x" gives the directory "/", and a bare "x" gives "", which is skipped. "./x" gives ".",
  // which is also skipped.
  std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  if (!dir.empty() && dir != ".") {
    if (Error err = MakeDirs(dir)) return Error::Wrap("creating deliver dir", err);
  }
  std::string tmp = path + ".tmp";
  // The temporary file is created with mode 0600 and truncated if it is left over from an earlier
  // run. O_NOFOLLOW makes the open fail if path.tmp is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Wrap("writing deliver tmp", Errno("open", tmp, errno));
  std::string_view rest = data;
  // write may take fewer bytes than asked, so the loop advances past what was written. It retries
  // on EINTR and closes the descriptor before returning any other error.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Wrap("writing deliver tmp", Errno("write", tmp, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::Wrap("writing deliver tmp", Errno("close", tmp, errno));
  // rename replaces the target in one step on the same file system, so a reader sees the old
  // content or the new, never a partial write.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Wrap("replacing deliver file", Error("rename " + tmp + " " + path + ": " + std::strerror(errno)));
  }
  return Error();
}

Error deliverWebhook(const std::string& url, std::string_view data, bool compact) {
  client::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(data);
  // Compact output is sent as newline-delimited JSON, and anything else as plain JSON.
  req.headers.Set("Content-Type", compact ? "application/x-ndjson" : "application/json");
  req.headers.Set("User-Agent", "kelvrin/deliver");
  auto http = client::newHTTPClient(std::chrono::seconds(30));
  // The answer's body is never looked at.
  auto resp = http->Do(std::move(req), cliutil::Context::Background(), 0);
  if (!resp) return Error::Wrap("posting to webhook", resp.error());
  // Statuses below 400, redirects included, count as success. The error text is "webhook returned
  // 404", followed by StatusText's reason when it has one.
  if (resp->status >= 400) {
    std::string msg = "webhook returned ";
    msg += std::to_string(resp->status);
    std::string_view reason = textfmt::StatusText(resp->status);
    if (!reason.empty()) {
      msg += ' ';
      msg.append(reason);
    }
    return Error(std::move(msg));
  }
  return Error();
}

}  // namespace kelvrin::cli
