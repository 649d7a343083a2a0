// Error payloads of the API client, kept free of any HTTP library so that
// the command layer can classify failures cheaply:
//
//   if (const auto* api = err.As<client::APIError>()) exit = api->StatusCode == 404 ? 3 : 5;
//   if (err.Is(client::ErrAuthPlaceholderCredential())) exit = 4;
//   if (const auto* t = err.As<client::TransportError>(); t && t->network) ...
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace kelvrin::client {

// An HTTP answer with a failure status. Path has every known credential
// masked; Body is the standard reason phrase of the status ("" when none).
struct APIError : ErrorPayload {
  std::string Method;
  std::string Path;
  int StatusCode = 0;
  std::string Body;

  // "%s %s returned HTTP %d: %s"
  std::string Text() const;
};

// An error whose message is APIError::Text() and whose payload is the value.
Error MakeAPIError(std::string method, std::string masked_path, int status, std::string body);

// A request that got no HTTP answer (refused connection, failed lookup,
// time-out, refused redirect). `network` is true for failures of the network
// itself (connect, lookup, send, receive, time-out); the message follows the
// usual wording ("connect: connection refused", "no such host", "i/o timeout").
struct TransportError : ErrorPayload {
  bool network = false;
  bool timeout = false;
  std::string message;
};
Error MakeTransportError(std::string message, bool network, bool timeout);

// "auth placeholder credential": the tier's credential is a template value
// such as <your-token>. Wrapped with where it is configured and how to fix it.
const Error& ErrAuthPlaceholderCredential();

}  // namespace kelvrin::client
