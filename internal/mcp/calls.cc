#include "internal/mcp/calls.h"

namespace kelvrin::mcp {

using nlohmann::json;

bool IsToolCall(const json& message) {
  if (!RequestID(message)) return false;
  const json& method = message["method"];
  return method == "tools/call";
}

CallTracker::Call::~Call() { tracker_.End(*this); }

std::unique_ptr<CallTracker::Call> CallTracker::Begin(std::string session, const json& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (calls_.size() >= max_calls_) return nullptr;
  std::string key = EncodeMessage(id);
  std::unique_ptr<Call> call(new Call(*this, session, key));
  if (stopping_) call->ctx_.Cancel();
  calls_.emplace(std::make_pair(std::move(session), std::move(key)), call.get());
  return call;
}

void CallTracker::End(const Call& call) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [first, last] = calls_.equal_range({call.session_, call.key_});
  for (auto it = first; it != last; ++it) {
    if (it->second == &call) {
      calls_.erase(it);
      break;
    }
  }
  if (calls_.empty()) idle_.notify_all();
}

bool CallTracker::HandleCancelNotice(std::string_view session, const json& message) {
  if (!message.is_object() || message.contains("id")) return false;
  auto method = message.find("method");
  if (method == message.end() || *method != "notifications/cancelled") return false;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return true;
  auto id = params->find("requestId");
  if (id == params->end() || !(id->is_string() || id->is_number())) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto [first, last] = calls_.equal_range({std::string(session), EncodeMessage(*id)});
  for (auto it = first; it != last; ++it) it->second->ctx_.Cancel();
  return true;
}

void CallTracker::CancelSession(std::string_view session) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, call] : calls_) {
    if (key.first == session) call->ctx_.Cancel();
  }
}

std::size_t CallTracker::Running(std::string_view session) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, call] : calls_) n += key.first == session ? 1 : 0;
  return n;
}

void CallTracker::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (auto& [key, call] : calls_) call->ctx_.Cancel();
}

bool CallTracker::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return calls_.empty(); });
}

Job::Job(const Server& server, json message, CallTracker& calls, std::string session)
    : server_(&server), message_(std::move(message)) {
  auto prepare = [&](const json& m) {
    std::unique_ptr<CallTracker::Call> call;
    bool refused = false;
    if (calls.HandleCancelNotice(session, m)) {
      // Handled here, in the order the messages came.
    } else if (IsToolCall(m)) {
      call = calls.Begin(session, m["id"]);
      refused = call == nullptr;
    }
    calls_.push_back(std::move(call));
    refused_.push_back(refused);
  };
  if (message_.is_array()) {
    for (const json& m : message_) prepare(m);
  } else {
    prepare(message_);
  }
}

bool Job::HasCalls() const {
  for (const auto& c : calls_) {
    if (c) return true;
  }
  return false;
}

void Job::Cancel() {
  for (const auto& c : calls_) {
    if (c) c->Cancel();
  }
}

std::optional<json> Job::RunOne(const json& message, std::size_t index) {
  if (refused_[index]) {
    return ErrorResponse(message["id"], kInternalError,
                         "server busy: too many tool calls in progress; try again later");
  }
  if (message.is_array()) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  const auto& call = calls_[index];
  return server_->Handle(message, call ? call->ctx() : cliutil::Context::Background());
}

std::optional<json> Job::Run() {
  if (!message_.is_array() || message_.empty()) {
    if (message_.is_array()) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
    return RunOne(message_, 0);
  }
  json out = json::array();
  for (std::size_t i = 0; i < message_.size(); ++i) {
    if (auto r = RunOne(message_[i], i)) out.push_back(std::move(*r));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kelvrin::mcp
