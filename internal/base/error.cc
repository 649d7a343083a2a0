#include "internal/base/error.h"

#include <cstdarg>
#include <cstdio>
#include <tuple>

namespace kelvrin::base {

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

std::string Error::FormatText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_, nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(payload)}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), cause.node_, std::move(payload)}));
}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace kelvrin::base
