#include "internal/output/deliver.h"

#include <algorithm>
#include <chrono>

#include "internal/client/http.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/cliutil/context.h"
#include "internal/cliutil/verify.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::output {

Result<DeliverSink> ParseDeliverSink(std::string_view spec) {
  if (spec.empty() || spec == "stdout") return DeliverSink{"stdout", ""};
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) {
    return Error("unknown --deliver sink " + textfmt::Quote(spec) +
                 ": expected scheme:target (supported: stdout, file:<path>, webhook:<url>)");
  }
  std::string scheme(spec.substr(0, colon));
  std::string target(spec.substr(colon + 1));
  if (scheme == "file") {
    if (target.empty()) return Error("--deliver file:<path> requires a path");
    return DeliverSink{"file", target};
  }
  if (scheme == "webhook") {
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0) {
      return Error("--deliver webhook:<url> requires an http:// or https:// URL, got " + textfmt::Quote(target));
    }
    return DeliverSink{"webhook", target};
  }
  return Error("unknown --deliver scheme " + textfmt::Quote(scheme) + " (supported: stdout, file, webhook)");
}

Error Deliver(const cliutil::Context& ctx, std::string_view scheme, std::string_view target,
              std::string_view data, bool compact, const std::string& ca_file) {
  if (scheme == "file") return deliverFile(std::string(target), data);
  if (scheme == "webhook") return deliverWebhook(ctx, std::string(target), data, compact, ca_file);
  if (scheme == "stdout" || scheme.empty()) return Error();
  return Error("unsupported deliver sink " + textfmt::Quote(scheme));
}

Error deliverFile(const std::string& path, std::string_view data) {
  // The file is written whole beside the target and renamed over it, so a
  // reader never sees half of it. The rename replaces whatever has the name,
  // a symbolic link too: the file a link points to is never written. The
  // missing folders are made by the write's walk, each from the folder
  // before it, and a way that another user can change is refused.
  Error err = trustedfs::ReplaceFileAtomic(path, data, 0600, trustedfs::AtomicWriteOptions{.make_folders = 0755});
  if (!err) return Error();
  if (err.message().starts_with("mkdir ")) return Error::Wrap("creating deliver dir", err);
  if (err.message().starts_with("rename ")) return Error::Wrap("replacing deliver file", err);
  return Error::Wrap("writing deliver tmp", err);
}

Error deliverWebhook(const cliutil::Context& ctx, const std::string& url, std::string_view data, bool compact,
                     const std::string& ca_file) {
  cliutil::URLParts parts;
  bool control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control || !cliutil::ParseURL(url, &parts) || parts.hostname.empty()) {
    return Error::Wrap("building webhook request",
                       Error("parse " + textfmt::Quote(url) + ": invalid URL"));
  }
  client::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(data);
  req.headers.Set("Content-Type", compact ? "application/x-ndjson" : "application/json");
  req.headers.Set("User-Agent", "kelvrin/deliver");
  auto http = client::newHTTPClient(std::chrono::seconds(30), ca_file);
  // Redirects are followed wherever they lead (the webhook is the user's own
  // choice), up to ten, but never from HTTPS down to plain HTTP: the body is
  // the command's output.
  http->CheckRedirect = [](const client::HttpRequest& next,
                           const std::vector<client::HttpRequest>& via) -> Error {
    if (via.size() >= 10) return Error("stopped after 10 redirects");
    cliutil::URLParts from, to;
    if (!cliutil::ParseURL(via.back().url, &from) || !cliutil::ParseURL(next.url, &to)) {
      return Error("invalid redirect target");
    }
    if (from.scheme == "https" && to.scheme != "https") return Error("downgrade redirect refused");
    return Error();
  };
  // The answer's body is never looked at.
  auto resp = http->Do(std::move(req), ctx, 0);
  if (!resp) return Error::Wrap("posting to webhook", resp.error());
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

}  // namespace kelvrin::output
