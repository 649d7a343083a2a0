/*
 * Builds errors as immutable chains of shared nodes: each node holds a message, its cause's node,
 * an optional payload and where the cause's text sits in the message. Copies share a node, so Is
 * compares node addresses along the cause chain, and As walks the same chain for a payload. Wrap,
 * WithPayload and Composed differ in the cause_at they record.
 */
#include "internal/base/error.h"

#include <cstdarg>
#include <cstdio>
#include <tuple>

namespace kelvrin::base {

namespace {
// message() returns a reference, so an empty error needs a string that outlives the call.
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
  // The first pass measures on a copy, since a va_list cannot be reused once vsnprintf has
  // consumed it. The second pass writes with room for the NUL, then trims. A length of zero or an
  // encoding failure gives "".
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
  // E.g. the context "reading" gives "reading: ", so the cause's text starts at byte 9.
  size_t at = context.size() + 2;
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_, nullptr, at}));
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
  // 0 only when the message is exactly the cause's; otherwise the place is unknown.
  size_t at = cause && message == cause.message() ? 0 : std::string::npos;
  return Error(std::make_shared<const Node>(
      Node{std::move(message), cause.node_, std::move(payload), at}));
}

Error Error::Composed(std::string message, std::shared_ptr<const ErrorPayload> payload, const Error& cause,
                      size_t cause_at) {
  // Checks that the cause's message really sits at cause_at; the size test comes first so the
  // subtraction cannot wrap.
  if (!cause || cause_at > message.size() || message.size() - cause_at < cause.message().size() ||
      message.compare(cause_at, cause.message().size(), cause.message()) != 0) {
    cause_at = std::string::npos;  // not where the caller says: a place unknown
  }
  return Error(std::make_shared<const Node>(
      Node{std::move(message), cause.node_, std::move(payload), cause_at}));
}

// Each call makes a new node, so two sentinels with the same text are still distinct to Is.
Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

size_t Error::CauseAt() const { return node_ && node_->cause ? node_->cause_at : std::string::npos; }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Identity, not text: equal messages in different nodes do not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace kelvrin::base
