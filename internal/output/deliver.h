// --deliver: after a successful command, its captured output goes to a file
// (replaced atomically) or to a webhook (one POST).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::cliutil {
class Context;
}  // namespace kelvrin::cliutil

namespace kelvrin::output {

// Where --deliver sends a successful command's output.
struct DeliverSink {
  std::string Scheme;  // "stdout", "file" or "webhook"
  std::string Target;  // "", the file path or the URL
};

// "", "stdout", "file:<path>" or "webhook:<http(s) URL>".
Result<DeliverSink> ParseDeliverSink(std::string_view spec);
// Sends the bytes to the sink; "stdout" and "" do nothing. A webhook's post
// runs on `ctx`: its end (Ctrl-C) stops the post. ca_file: the trusted CAs
// of a webhook (SSL_CERT_FILE); empty: the system's.
Error Deliver(const cliutil::Context& ctx, std::string_view scheme, std::string_view target,
              std::string_view data, bool compact, const std::string& ca_file = {});
Error deliverFile(const std::string& path, std::string_view data);
Error deliverWebhook(const cliutil::Context& ctx, const std::string& url, std::string_view data, bool compact,
                     const std::string& ca_file = {});

}  // namespace kelvrin::output
