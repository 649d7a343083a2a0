/*
 * Bounds the work of incoming MCP messages. ByteBudget holds share one byte limit across threads,
 * CallTracker registers tool calls by session and request id and hands out call slots, and Job
 * ties one decoded message, single or batch, to both. A Job registers its calls when it is built,
 * so a cancel notice read next can find them. RunText then passes each member through RunOne,
 * which takes a slot, waits for answer room, handles the call and gives the slot back. The
 * tracker's lock guards the call map and the slot counts; a budget uses an atomic count and takes
 * its lock only for waiters.
 */
#include "internal/mcp/calls.h"

#include <algorithm>
#include <string>

namespace kelvrin::mcp {

using nlohmann::json;

// One hold waiting for room.
struct ByteBudget::Waiter {
  // Each waiter has its own condition variable, so a cancel can wake that one waiter alone, while
  // Freed notifies every registered waiter.
  std::condition_variable cv;
};

// First gives this hold's bytes back to its old budget, then takes over the other hold's budget
// and count. The source keeps its shared state but holds zero, so its destructor gives nothing
// back.
ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Set(0);
    state_ = o.state_;
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

// With no budget, or when shrinking, this always succeeds through Set. Growing adds only the
// difference, through a compare-exchange loop that reloads `used` on failure and re-runs the
// check. For example, with limit 100, used 70, n_ 10 and n 40, `more` is 30 and 70+30 is not above
// 100, so `used` becomes 100.
bool ByteBudget::Hold::Resize(std::size_t n) {
  if (!state_ || n <= n_) {
    Set(n);
    return true;
  }
  std::size_t more = n - n_;
  std::size_t used = state_->used.load();
  do {
    if (used + more > state_->limit) return false;
  } while (!state_->used.compare_exchange_weak(used, used + more));
  // n_ changes only after the exchange has succeeded, so a failed grow leaves the hold as it was.
  n_ = n;
  return true;
}

// May push `used` past the limit. Only a shrink calls Freed, so waiters are woken only when bytes
// come back.
void ByteBudget::Hold::Set(std::size_t n) {
  if (state_) {
    if (n > n_) {
      state_->used += n - n_;
    } else if (n < n_) {
      state_->used -= n_ - n;
      state_->Freed();
    }
  }
  n_ = n;
}

bool ByteBudget::Hold::WaitResize(std::size_t n, const cliutil::Context& ctx) {
  // The fast path takes no lock; a hold without a budget can never wait for room.
  if (Resize(n)) return true;
  if (!state_) return false;
  State& b = *state_;
  Waiter me;
  // A cancel wakes this wait alone. Registered before the budget's lock is
  // taken (the callback takes it, at once when the context is cancelled
  // already), and let go after it is let go.
  cliutil::Context::CancelCallback woken = ctx.OnCancel([&b, &me] {
    std::lock_guard<std::mutex> lock(b.mu);
    me.cv.notify_one();
  });
  // No callback runs at the context's deadline: the wait ends there.
  const auto deadline = ctx.Deadline();
  // Counted before the first look at the bytes used under the lock: one
  // who gives bytes back after that look sees the count and wakes this
  // wait, which by then waits (it holds the lock until it does).
  ++b.waiting;
  std::unique_lock<std::mutex> lock(b.mu);
  b.waiters.push_back(&me);
  bool fits = false;
  // Resize is re-checked under the lock after every wake, so a spurious wake or a wake for someone
  // else's room just loops. Because Freed takes the same lock before notifying, no notify can slip
  // in between this check and the wait.
  while (!(fits = Resize(n)) && !ctx.Done()) {
    if (deadline) {
      me.cv.wait_until(lock, *deadline);
    } else {
      me.cv.wait(lock);
    }
  }
  // `me` lives on this stack frame, so it must leave the list, under the lock that Freed iterates
  // with, before the function returns.
  b.waiters.erase(std::find(b.waiters.begin(), b.waiters.end(), &me));
  --b.waiting;
  return fits;
}

// Returns without locking when nothing is counted as waiting; every waiter is notified, and each
// re-checks whether it fits.
void ByteBudget::State::Freed() {
  if (waiting.load() == 0) return;
  std::lock_guard<std::mutex> lock(mu);
  for (Waiter* w : waiters) w->cv.notify_one();
}

// Returns 0 for anything that is not a tools/call with object params and a string name, and for an
// unknown tool.
std::size_t AnswerRoom(const Server& server, const json& message) {
  if (!IsToolCall(message)) return 0;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return 0;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return 0;
  const tool::Tool* tool = server.FindTool(name->get_ref<const std::string&>());
  return tool ? tool->answer_room : 0;
}

bool IsToolCall(const json& message) {
  // A notification has no request id, so even a tools/call notification is not counted as a tool
  // call.
  if (!RequestID(message)) return false;
  const json& method = message["method"];
  return method == "tools/call";
}

// Only a session end or a stop yields an error; running, client-cancelled and client-gone calls
// yield nothing.
std::optional<json> AbandonedAnswer(const json& id, CallEnd why) {
  switch (why) {
    case CallEnd::kSessionEnded:
      return ErrorResponse(id, kInternalError, "request cancelled: the session ended");
    case CallEnd::kStopping:
      return ErrorResponse(id, kInternalError, "request cancelled: the server is stopping");
    default:
      return std::nullopt;
  }
}

// Destroying a Call gives back its slot and removes it from the tracker's map.
CallTracker::Call::~Call() { tracker_.End(*this); }

// The first reason wins, because the exchange succeeds only from kRunning; later cancels keep that
// reason but still cancel the context.
void CallTracker::Call::Cancel(CallEnd why) {
  CallEnd running = CallEnd::kRunning;
  ended_.compare_exchange_strong(running, why);
  ctx_.Cancel();
}

// Calling it again after a success just returns true. A session that already holds a slot is
// refused at its own cap, and also once only the reserved slots are left. For example, with a cap
// of 10, 2 reserved and 8 taken, a busy session is refused (8 >= 10-2) while an idle one gets the
// ninth slot.
bool CallTracker::Call::Start() {
  std::lock_guard<std::mutex> lock(tracker_.mu_);
  if (started_) return true;
  auto it = tracker_.session_slots_.find(session_);
  std::size_t mine = it == tracker_.session_slots_.end() ? 0 : it->second;
  if (tracker_.slots_ >= tracker_.max_calls_) return false;
  if (mine > 0 && (mine >= tracker_.max_session_calls_ ||
                   tracker_.slots_ >= tracker_.max_calls_ - tracker_.reserved_calls_)) {
    return false;
  }
  ++tracker_.slots_;
  ++tracker_.session_slots_[session_];
  started_ = true;
  return true;
}

// Does nothing when not started, so calling it twice is harmless. A session's entry is erased at
// zero, so the map holds only sessions that hold slots.
void CallTracker::Call::Finish() {
  std::lock_guard<std::mutex> lock(tracker_.mu_);
  if (!started_) return;
  started_ = false;
  --tracker_.slots_;
  auto it = tracker_.session_slots_.find(session_);
  if (it != tracker_.session_slots_.end() && --it->second == 0) tracker_.session_slots_.erase(it);
}

std::unique_ptr<CallTracker::Call> CallTracker::Begin(std::string session, const json& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key is the id's encoded text. The map is a multimap, so a repeated id within one session
  // registers a second call, and a cancel notice then cancels both.
  std::string key = EncodeMessage(id);
  std::unique_ptr<Call> call(new Call(*this, session, key));
  if (stopping_) call->Cancel(CallEnd::kStopping);
  // on_busy runs before the insert, while the map is still empty.
  if (calls_.empty() && on_busy_) on_busy_();
  calls_.emplace(std::make_pair(std::move(session), std::move(key)), call.get());
  return call;
}

void CallTracker::End(const Call& call) {
  // Finish takes mu_ itself, so it must run before the lock below is taken; a std::mutex cannot be
  // locked twice by the same thread.
  const_cast<Call&>(call).Finish();
  std::lock_guard<std::mutex> lock(mu_);
  auto [first, last] = calls_.equal_range({call.session_, call.key_});
  for (auto it = first; it != last; ++it) {
    // Erases only this call among entries with an equal key.
    if (it->second == &call) {
      calls_.erase(it);
      break;
    }
  }
  if (calls_.empty()) {
    idle_.notify_all();
    if (on_idle_) on_idle_();
  }
}

bool CallTracker::HandleCancelNotice(std::string_view session, const json& message) {
  // Returns false for requests (those with an id) and for other methods, which leaves them to the
  // caller. A malformed notice still returns true: it is consumed and cancels nothing.
  if (!message.is_object() || message.contains("id")) return false;
  auto method = message.find("method");
  if (method == message.end() || *method != "notifications/cancelled") return false;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return true;
  auto id = params->find("requestId");
  if (id == params->end() || !(id->is_string() || id->is_number())) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto [first, last] = calls_.equal_range({std::string(session), EncodeMessage(*id)});
  for (auto it = first; it != last; ++it) it->second->Cancel(CallEnd::kClientCancelled);
  return true;
}

void CallTracker::CancelSession(std::string_view session) {
  std::lock_guard<std::mutex> lock(mu_);
  // The empty id is the smallest key of the session, so the walk covers exactly that session's
  // calls; Running below walks the same way.
  for (auto it = calls_.lower_bound({std::string(session), std::string()}); it != calls_.end() && it->first.first == session;
       ++it) {
    it->second->Cancel(CallEnd::kSessionEnded);
  }
}

std::size_t CallTracker::Running(std::string_view session) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (auto it = calls_.lower_bound({std::string(session), std::string()}); it != calls_.end() && it->first.first == session;
       ++it) {
    ++n;
  }
  return n;
}

std::size_t CallTracker::Slots() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_;
}

std::size_t CallTracker::Slots(std::string_view session) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = session_slots_.find(session);
  return it == session_slots_.end() ? 0 : it->second;
}

void CallTracker::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // stopping_ is read under the lock by Begin, while the atomic copy lets Stopping() answer
  // without the lock.
  stopping_ = true;
  stopping_flag_ = true;
  for (auto& [key, call] : calls_) call->Cancel(CallEnd::kStopping);
}

bool CallTracker::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true at once when nothing is registered; the predicate also absorbs spurious wakeups.
  return idle_.wait_for(lock, limit, [this] { return calls_.empty(); });
}

Job::Job(const Server& server, json message, CallTracker& calls, std::string session, JobLimits limits)
    : server_(&server), message_(std::move(message)), batch_(message_.is_array()),
      request_id_(batch_ ? json(nullptr) : RequestID(message_).value_or(json())), tracker_(&calls), limits_(limits),
      reply_hold_(limits.replies), answer_hold_(limits.answers) {
  // A refused batch registers no calls, and RunText answers it with the stored error.
  refused_ = RefuseBatch(message_, limits_.batches, limits_.max_batch);
  if (refused_) return;
  auto prepare = [&](const json& m) {
    std::unique_ptr<CallTracker::Call> call;
    if (calls.HandleCancelNotice(session, m)) {
      // Handled here, in the order the messages came.
    } else if (IsToolCall(m)) {
      call = calls.Begin(session, m["id"]);
    }
    // An entry is pushed for every member, null when the member is not a tool call, so that RunOne
    // can index calls_ by member position.
    calls_.push_back(std::move(call));
  };
  if (message_.is_array()) {
    for (const json& m : message_) prepare(m);
  } else {
    prepare(message_);
  }
}

json Job::RequestId() const { return request_id_; }

bool Job::HasCalls() const {
  for (const auto& c : calls_) {
    if (c) return true;
  }
  return false;
}

void Job::Cancel(CallEnd why) {
  CallEnd running = CallEnd::kRunning;
  // Kept behind a shared_ptr because std::atomic cannot be moved and Job has a defaulted move
  // constructor; the first reason wins.
  cancelled_->compare_exchange_strong(running, why);
  for (const auto& c : calls_) {
    if (c) c->Cancel(why);
  }
}

std::optional<json> Job::RunOne(const json& message, std::size_t index) {
  // A nested array inside a batch is an invalid request, answered with a null id.
  if (message.is_array()) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  const auto& call = calls_[index];
  // Messages that are not tool calls run with the background context, so cancels cannot reach
  // them.
  if (!call) return server_->Handle(message, cliutil::Context::Background());
  if (!call->Start()) {
    return ErrorResponse(message["id"], kInternalError,
                         "server busy: too many tool calls in progress; try again later");
  }
  std::optional<json> answer;
  // Room for the answer first, so that it counts from when it is built.
  if (std::size_t room = AnswerRoom(*server_, message); room == 0 || answer_hold_.WaitResize(room, call->ctx())) {
    answer = server_->Handle(message, call->ctx());
  }
  // The slot is given back before the abandoned answer is built, so another call can start sooner.
  call->Finish();
  if (!answer && limits_.answer_abandoned) answer = AbandonedAnswer(message["id"], call->ended());
  return answer;
}

// The answer of a batch that a stop or a cancel cut short.
std::optional<json> Job::Stopped() const {
  // A server stop outranks the job's own cancel reason. nullopt means keep running, and null JSON
  // means the batch gets no answer at all.
  CallEnd why = tracker_->Stopping() ? CallEnd::kStopping : cancelled_->load();
  if (why == CallEnd::kRunning) return std::nullopt;
  if (why == CallEnd::kClientGone || why == CallEnd::kClientCancelled || !limits_.answer_abandoned) return json();
  return AbandonedAnswer(nullptr, why);
}

std::optional<json> Job::Run() {
  // A single message skips encoding and parsing; a batch goes through RunText and is parsed back.
  if (!message_.is_array()) return RunOne(message_, 0);
  auto text = RunText();
  if (!text) return std::nullopt;
  return json::parse(*text);
}

std::optional<std::string> Job::RunText() {
  if (refused_) return EncodeMessage(*refused_);
  if (!message_.is_array()) {
    auto r = RunOne(message_, 0);
    if (!r) {
      // No answer is due, so the room reserved for it is given back.
      answer_hold_.Set(0);
      return std::nullopt;
    }
    std::string text = EncodeReply(*r, limits_.max_reply);
    // The decoded answer is freed before the hold is set to the exact encoded size, which may pass
    // the limit through Set.
    r.reset();
    answer_hold_.Set(text.size());
    return text;
  }
  std::string out = "[";
  auto add = [&](const json& r) -> std::optional<std::string> {
    std::string text = EncodeMessage(r);
    // The count includes the separator or the closing bracket. For example, "[" plus a 10-byte
    // member gives 12. The hold is resized to this running total, not by an increment.
    std::size_t bytes = out.size() + text.size() + 1;
    // Past max_reply, the whole batch is answered with one error; the members already built are
    // dropped.
    if (bytes > limits_.max_reply) {
      reply_hold_.Set(0);
      return EncodeMessage(ReplyTooLarge(nullptr, limits_.max_reply));
    }
    if (!reply_hold_.Resize(bytes)) {
      reply_hold_.Set(0);
      return EncodeMessage(
          ErrorResponse(nullptr, kInternalError, "server busy: too many reply bytes waiting to be read; try again later"));
    }
    if (out.size() > 1) out += ',';
    out += text;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < message_.size(); ++i) {
    // Checked before each member, so a stop or a cancel halts the batch between members. A null
    // result drops even the members already answered.
    if (auto stopped = Stopped()) {
      // The rest is not run: the client is gone, or learns why.
      if (stopped->is_null()) return std::nullopt;
      if (auto refused = add(*stopped)) return refused;
      break;
    }
    auto r = RunOne(message_[i], i);
    message_[i] = json();  // answered: its tree is not needed any more
    if (!r) continue;
    if (auto refused = add(*r)) return refused;
  }
  // Only "[" means no member produced an answer, for example when all were notifications, so
  // nothing is written.
  if (out.size() == 1) return std::nullopt;
  out += ']';
  return out;
}

}  // namespace kelvrin::mcp
