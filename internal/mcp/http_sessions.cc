#include "internal/mcp/http_sessions.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>

#include "internal/base/strings.h"

namespace kelvrin::mcp {

namespace {

// Ids of sessions that ended by expiry, kept to tell "expired" from "unknown".
constexpr std::size_t kExpiredKept = 1024;

}  // namespace

std::string NewSessionID() {
  unsigned char bytes[16];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return strings::HexEncode(bytes, sizeof bytes);
}

SessionTable::SessionTable(Limits limits, std::function<Clock::time_point()> now,
                           std::function<bool(const std::string&)> busy, std::function<void(const std::string&)> ended)
    : limits_(limits), now_(std::move(now)), busy_(std::move(busy)), ended_(std::move(ended)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void SessionTable::EndOne(std::map<std::string, Clock::time_point>::iterator it, bool expired) {
  std::string id = it->first;
  sessions_.erase(it);
  if (expired) {
    expired_.push_back(id);
    if (expired_.size() > kExpiredKept) expired_.pop_front();
  }
  if (ended_) ended_(id);
}

void SessionTable::Sweep() {
  auto now = now_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (now - it->second > limits_.idle && !(busy_ && busy_(it->first))) EndOne(it, true);
    it = next;
  }
}

std::string SessionTable::Open() {
  Sweep();
  auto now = now_();
  if (sessions_.size() >= limits_.max_sessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (now - it->second < limits_.kept || (busy_ && busy_(it->first))) continue;
      if (oldest == sessions_.end() || it->second < oldest->second) oldest = it;
    }
    if (oldest == sessions_.end()) return "";
    EndOne(oldest, true);
  }
  std::string id = NewSessionID();
  sessions_[id] = now;
  return id;
}

SessionTable::Found SessionTable::Use(const std::string& id) {
  Sweep();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return std::find(expired_.begin(), expired_.end(), id) != expired_.end() ? Found::kExpired : Found::kUnknown;
  }
  it->second = now_();
  return Found::kOpen;
}

void SessionTable::Touch(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second = now_();
}

bool SessionTable::End(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  EndOne(it, false);
  return true;
}

}  // namespace kelvrin::mcp
