// Tool calls in progress, shared by both transports. Every running call has
// its own context, which ends when a cancellation notice names its request,
// when its session ends, when its HTTP connection drops or when the server
// shuts down. A call the client cancelled gets no response; one the server
// gave up (its session ended, the server stops) is answered with an error
// that says why.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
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

// Bytes counted against a bound shared by many holders (threads too). The
// count lives as long as the budget or any hold on it, whichever goes last:
// a hold may outlive the budget it was taken from (an answer still queued
// for a writer that outlives serving) and gives its bytes back all the same.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

 private:
  struct Waiter;
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    // Wakes the holds waiting for room, if any.
    void Freed();
    const std::size_t limit;
    std::atomic<std::size_t> used{0};
    // Holds waiting for room (counted before they look at `used`), each
    // woken as bytes are given back.
    std::atomic<std::size_t> waiting{0};
    std::mutex mu;
    std::vector<Waiter*> waiters;
  };

 public:
  // Bytes taken from a budget; given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(ByteBudget* budget) : state_(budget ? budget->state_ : nullptr) {}
    // The hold moved from keeps its budget, holding nothing.
    Hold(Hold&& o) noexcept : state_(o.state_), n_(o.n_) { o.n_ = 0; }
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { Set(0); }
    // Holds `n` bytes in all; false (and the hold unchanged) when growing
    // to it would pass the budget's limit.
    bool Resize(std::size_t n);
    // Holds `n` bytes in all, past the limit if need be (bytes that exist
    // already, which the limit can only account for).
    void Set(std::size_t n);
    // Holds `n` bytes in all, waiting while growing to it would pass the
    // limit; false (and the hold unchanged) when `ctx` ends first. Woken by
    // bytes given back, by a cancel of `ctx` and at its deadline.
    bool WaitResize(std::size_t n, const cliutil::Context& ctx);
    std::size_t size() const { return n_; }

   private:
    std::shared_ptr<State> state_;
    std::size_t n_ = 0;
  };

  std::size_t used() const { return state_->used.load(); }
  std::size_t limit() const { return state_->limit; }
  // Holds waiting for room now.
  std::size_t waiting() const { return state_->waiting.load(); }

 private:
  const std::shared_ptr<State> state_;
};

// Why a call's context ended.
enum class CallEnd { kRunning, kClientCancelled, kSessionEnded, kStopping, kClientGone };

class CallTracker {
 public:
  // At most `max_calls` tool calls run at once, and at most
  // `max_session_calls` of one session (0: max_calls). The last
  // `reserved_calls` free slots go only to a session running no call, so
  // that sessions running many calls never keep one that runs one call at a
  // time from starting it. A call past these is refused at once with an
  // error response rather than queued behind the running ones. `on_idle`,
  // when set, runs each time the last registered call ends, and `on_busy`
  // each time a call is registered while none is, both under the tracker's
  // lock: they must be quick and must not call the tracker.
  explicit CallTracker(std::size_t max_calls = 256, std::size_t max_session_calls = 0, std::size_t reserved_calls = 0,
                       std::function<void()> on_idle = nullptr, std::function<void()> on_busy = nullptr)
      : max_calls_(max_calls),
        max_session_calls_(max_session_calls ? max_session_calls : max_calls),
        reserved_calls_(std::min(reserved_calls, max_calls)),
        on_idle_(std::move(on_idle)),
        on_busy_(std::move(on_busy)) {}
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // One registered call; leaves the tracker when destroyed. Registering
  // takes no slot: the call takes one when it starts to run.
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const cliutil::Context& ctx() const { return ctx_; }
    void Cancel(CallEnd why = CallEnd::kClientGone);
    CallEnd ended() const { return ended_.load(); }
    // Takes a call slot of the tracker and of the session; false when
    // either has none left for it.
    bool Start();
    // Gives the slot back (also done when the call is destroyed).
    void Finish();

   private:
    friend class CallTracker;
    Call(CallTracker& tracker, std::string session, std::string key)
        : tracker_(tracker), session_(std::move(session)), key_(std::move(key)), ctx_(session_) {}
    CallTracker& tracker_;
    std::string session_;
    std::string key_;
    cliutil::Context ctx_;  // owned by the session
    std::atomic<CallEnd> ended_{CallEnd::kRunning};
    bool started_ = false;
  };

  // Registers a call of `session` ("" over stdio) for the request id.
  // After CancelAll the call starts cancelled.
  std::unique_ptr<Call> Begin(std::string session, const nlohmann::json& id);

  // When the message is a notifications/cancelled notice, cancels the call
  // of the session that it names (if that still runs) and returns true.
  bool HandleCancelNotice(std::string_view session, const nlohmann::json& message);
  // Cancels every call of the session.
  void CancelSession(std::string_view session);
  // Calls of the session that are registered (running or about to).
  std::size_t Running(std::string_view session) const;
  // Call slots taken, in all and by the session.
  std::size_t Slots() const;
  std::size_t Slots(std::string_view session) const;
  // Cancels every running call, and every call begun from now on.
  void CancelAll();
  bool Stopping() const { return stopping_flag_.load(); }
  // Waits until no call is running; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  void End(const Call& call);

  const std::size_t max_calls_;
  const std::size_t max_session_calls_;
  const std::size_t reserved_calls_;
  const std::function<void()> on_idle_;
  const std::function<void()> on_busy_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  // By session, then by request id text.
  std::multimap<std::pair<std::string, std::string>, Call*> calls_;
  // Slots taken, by session; `slots_` in all.
  std::map<std::string, std::size_t, std::less<>> session_slots_;
  std::size_t slots_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stopping_flag_{false};
};

// Bounds of one message's work.
struct JobLimits {
  // Members of a batch; a larger batch is answered with one error.
  std::size_t max_batch = kMaxBatchMembers;
  // Bytes of the answer; past it the answer is one error.
  std::size_t max_reply = kMaxReplyBytes;
  // Whether the session's protocol version has batches at all.
  Batches batches = Batches::kAllowed;
  // When set, a batch's answer takes its bytes from it as it grows (the
  // answer is refused with an error when it runs out); the bytes are held
  // until the job is destroyed or TakeReplyHold.
  ByteBudget* replies = nullptr;
  // When set, a call the server gave up (its session ended, the server
  // stops) and a batch a stop cut short are answered with an error saying
  // why; else they get no answer.
  bool answer_abandoned = false;
  // When set, the answer of a single tool call counts in it from before
  // it is built until the job is destroyed or TakeAnswerHold: a call whose
  // tool keeps room for its answer (tool::Tool::answer_room) waits for that
  // room before it runs (its context ending first: as if cancelled while
  // it ran), and once its answer is encoded holds exactly its bytes.
  ByteBudget* answers = nullptr;
};

// A decoded message whose tool calls are already registered, so that a
// cancellation notice read right after it finds them even before they
// start. Cancellation notices in the message take effect when it is made.
class Job {
 public:
  Job(const Server& server, nlohmann::json message, CallTracker& calls, std::string session,
      JobLimits limits = {});
  Job(Job&&) = default;

  // True when the message holds a tool call (worth a thread of its own).
  bool HasCalls() const;
  // The id of a single request (null for a batch or a notification).
  nlohmann::json RequestId() const;
  // True when the message is a batch.
  bool IsBatch() const { return batch_; }
  // Handles the message: the response to write, or nothing when none is
  // due (notifications, calls the client cancelled). A batch stops between
  // members when the job is cancelled or the server stops. The calls stay
  // registered until the job is destroyed, so that whoever waits for them
  // to end also waits for their answer to be written.
  std::optional<nlohmann::json> Run();
  // The same, encoded. A batch's answer is built as text member by member,
  // so that no more than one member's answer is ever held decoded.
  std::optional<std::string> RunText();
  // Cancels the job's calls, and the rest of a batch (from any thread).
  void Cancel(CallEnd why = CallEnd::kClientGone);
  // The bytes of the answer held in JobLimits::replies.
  ByteBudget::Hold TakeReplyHold() { return std::move(reply_hold_); }
  // The bytes of the answer held in JobLimits::answers.
  ByteBudget::Hold TakeAnswerHold() { return std::move(answer_hold_); }
  // The message, taken out of a job that ran, so that its caller frees it
  // where it chooses; the job keeps its calls registered. (A batch frees
  // each member as soon as it is answered.)
  nlohmann::json TakeMessage() { return std::move(message_); }

 private:
  std::optional<nlohmann::json> RunOne(const nlohmann::json& message, std::size_t index);
  std::optional<nlohmann::json> Stopped() const;

  const Server* server_;
  nlohmann::json message_;
  bool batch_ = false;
  nlohmann::json request_id_;
  CallTracker* tracker_;
  JobLimits limits_;
  // One entry per member (one for a single message): the registered call,
  // null for members that are not tool calls.
  std::vector<std::unique_ptr<CallTracker::Call>> calls_;
  // The one error that answers a batch refused as a whole.
  std::optional<nlohmann::json> refused_;
  std::shared_ptr<std::atomic<CallEnd>> cancelled_ = std::make_shared<std::atomic<CallEnd>>(CallEnd::kRunning);
  ByteBudget::Hold reply_hold_;
  ByteBudget::Hold answer_hold_;
};

// True for a tools/call request.
bool IsToolCall(const nlohmann::json& message);
// The bytes a tool call's answer keeps room for before it runs (its tool's
// answer_room); 0 for other messages and tools that keep none.
std::size_t AnswerRoom(const Server& server, const nlohmann::json& message);

// The error answering a request whose call the server gave up; nothing for
// calls still running or cancelled by their client.
std::optional<nlohmann::json> AbandonedAnswer(const nlohmann::json& id, CallEnd why);

}  // namespace kelvrin::mcp
