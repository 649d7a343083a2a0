// Tool calls in progress, shared by both transports. Every running call has
// its own context, which ends when a cancellation notice names its request,
// when its session ends, when its HTTP connection drops or when the server
// shuts down. A cancelled call gets no response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

class CallTracker {
 public:
  // At most `max_calls` tool calls run at once; more are refused at once
  // with an error response rather than queued behind the running ones.
  explicit CallTracker(std::size_t max_calls = 256) : max_calls_(max_calls) {}
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // One registered call; leaves the tracker when destroyed.
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const cliutil::Context& ctx() const { return ctx_; }
    void Cancel() { ctx_.Cancel(); }

   private:
    friend class CallTracker;
    Call(CallTracker& tracker, std::string session, std::string key)
        : tracker_(tracker), session_(std::move(session)), key_(std::move(key)) {}
    CallTracker& tracker_;
    std::string session_;
    std::string key_;
    cliutil::Context ctx_;
  };

  // Registers a call of `session` ("" over stdio) for the request id. Null
  // when max_calls are running. After CancelAll the call starts cancelled.
  std::unique_ptr<Call> Begin(std::string session, const nlohmann::json& id);

  // When the message is a notifications/cancelled notice, cancels the call
  // of the session that it names (if that still runs) and returns true.
  bool HandleCancelNotice(std::string_view session, const nlohmann::json& message);
  // Cancels every call of the session.
  void CancelSession(std::string_view session);
  // Calls of the session that are running.
  std::size_t Running(std::string_view session) const;
  // Cancels every running call, and every call begun from now on.
  void CancelAll();
  // Waits until no call is running; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  void End(const Call& call);

  const std::size_t max_calls_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  // By session, then by request id text.
  std::multimap<std::pair<std::string, std::string>, Call*> calls_;
  bool stopping_ = false;
};

// A decoded message whose tool calls are already registered, so that a
// cancellation notice read right after it finds them even before they
// start. Cancellation notices in the message take effect when it is made.
class Job {
 public:
  Job(const Server& server, nlohmann::json message, CallTracker& calls, std::string session);
  Job(Job&&) = default;

  // True when the message holds a tool call (worth a thread of its own).
  bool HasCalls() const;
  // Handles the message: the response to write, or nothing when none is
  // due (notifications, cancelled calls). The calls stay registered until
  // the job is destroyed, so that whoever waits for them to end also waits
  // for their answer to be written.
  std::optional<nlohmann::json> Run();
  // Cancels the job's calls (from any thread).
  void Cancel();

 private:
  std::optional<nlohmann::json> RunOne(const nlohmann::json& message, std::size_t index);

  const Server* server_;
  nlohmann::json message_;
  // One entry per member (one for a single message): the registered call,
  // null for members that are not tool calls.
  std::vector<std::unique_ptr<CallTracker::Call>> calls_;
  std::vector<bool> refused_;
};

// True for a tools/call request.
bool IsToolCall(const nlohmann::json& message);

}  // namespace kelvrin::mcp
