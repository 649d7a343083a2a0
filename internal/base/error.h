// Errors as values: every fallible function returns an Error (empty on
// success) or a Result<T>. An error carries its full message, an optional
// cause (the error it wraps) and an optional typed payload that survives
// wrapping, so callers can ask "is this, somewhere in the chain, an APIError?".
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvrin::base {

// Base of typed error payloads (APIError, cliError, ...). Derive from it and
// attach with Error::WithPayload; read back with Error::As<T>().
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // No error.
  Error() = default;
  // An error with this message.
  explicit Error(std::string message);

  // printf-style construction: Error::Format("parsing config %s", path).
  template <typename... Args>
  static Error Format(const char* fmt, Args&&... args);

  // "context: cause". The cause stays reachable through Cause(), Is() and As().
  // Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own message whose cause is `cause` (Go's "%s: %w" with
  // a custom text, or a message that hides the cause's text).
  static Error WithCause(std::string message, const Error& cause);
  // An error with this message and typed payload.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload);
  // The same, wrapping `cause`: Is() and As() see both the payload and the
  // cause's chain.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           const Error& cause);
  // The same, for a message composed around the cause's: the cause's message
  // stands at byte `cause_at` of `message` (see CauseAt).
  static Error Composed(std::string message, std::shared_ptr<const ErrorPayload> payload, const Error& cause,
                        size_t cause_at);

  // A sentinel: a distinct error identity that Is() recognises through any
  // number of wraps. Define sentinels once, as function-local statics.
  static Error Sentinel(std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message ("" when there is no error).
  const std::string& message() const;
  // The wrapped error, or an empty error.
  Error Cause() const;
  // Where the cause's message stands inside this error's message, as the
  // error was made: after the context of Wrap, at 0 for a payload wrap that
  // keeps the cause's message as it is, where Composed says. npos when the
  // message does not hold it at a known place (WithCause), or there is no
  // cause. Never found by searching the text.
  size_t CauseAt() const;
  // True when this error or any error it wraps is `target` (a sentinel or a
  // copy of the same error value).
  bool Is(const Error& target) const;
  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorPayload> payload;
    size_t cause_at = std::string::npos;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::string FormatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  template <typename T>
  static auto FormatArg(T&& value) {
    if constexpr (std::is_convertible_v<T, std::string_view> &&
                  !std::is_convertible_v<T, const char*>) {
      return std::string(std::string_view(value));
    } else {
      return std::forward<T>(value);
    }
  }
  template <typename T>
  static auto CArg(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      return value.c_str();
    } else {
      return value;
    }
  }
  std::shared_ptr<const Node> node_;
};

template <typename... Args>
Error Error::Format(const char* fmt, Args&&... args) {
  // Convert string-like arguments to std::string so they can be passed as %s.
  auto held = std::make_tuple(FormatArg(std::forward<Args>(args))...);
  return std::apply(
      [fmt](const auto&... a) { return Error(FormatText(fmt, CArg(a)...)); }, held);
}

template <typename T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kelvrin::base

// Errors are the vocabulary of every package: they read them as
// kelvrin::Error and kelvrin::Result.
namespace kelvrin {
using base::Error;
using base::ErrorPayload;
using base::Result;
}  // namespace kelvrin
