/*
 * Builds the client's error values: each Make function fills a shared payload and returns an Error
 * that carries it, with the message taken from APIError::Text or the given text. The
 * placeholder-credential sentinel is a single static Error created on first use.
 */
#include "internal/client/api_error.h"

namespace kelvrin::client {

std::string APIError::Text() const {
  return Method + " " + Path + " returned HTTP " + std::to_string(StatusCode) + ": " + Body;
}

Error MakeAPIError(std::string method, std::string masked_path, int status, std::string body) {
  auto e = std::make_shared<APIError>();
  e->Method = std::move(method);
  e->Path = std::move(masked_path);
  e->StatusCode = status;
  e->Body = std::move(body);
  std::string text = e->Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

Error MakeTransportError(std::string message, bool network, bool timeout) {
  auto e = std::make_shared<TransportError>();
  e->network = network;
  e->timeout = timeout;
  // The message is copied into the payload before it is moved into the Error, so both keep the
  // text.
  e->message = message;
  return Error::WithPayload(std::move(message), std::move(e));
}

const Error& ErrAuthPlaceholderCredential() {
  static const Error e = Error::Sentinel("auth placeholder credential");
  return e;
}

}  // namespace kelvrin::client
