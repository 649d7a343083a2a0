/*
 * Keeps open sessions in a list ordered by last use, newest first, plus a map from id to list
 * node, so lookup, moving to the front and removal take constant time. Open and Use first sweep
 * idle sessions from the back of the list, and Open also evicts when the cap is reached. EndOne is
 * the only removal path: it remembers ids ended by expiry or replacement, so Use can answer
 * kExpired, and then calls the ended callback.
 */
#include "internal/mcp/http_sessions.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>

#include "internal/base/strings.h"

namespace kelvrin::mcp {

namespace {

// Ids of sessions that ended by expiry or replacement, kept to tell
// "expired" from "unknown".
constexpr std::size_t kExpiredKept = 1024;

}  // namespace

std::string NewSessionID() {
  unsigned char bytes[16];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  // If /dev/urandom cannot be opened or read in full, random_device fills all 16 bytes instead.
  if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return strings::HexEncode(bytes, sizeof bytes);
}

SessionTable::SessionTable(Limits limits, std::function<Clock::time_point()> now,
                           std::function<Holds(const std::string&)> holds, std::function<void(const std::string&)> ended)
    : limits_(limits), now_(std::move(now)), holds_(std::move(holds)), ended_(std::move(ended)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (!holds_) holds_ = [](const std::string&) { return Holds::kNothing; };
}

void SessionTable::MarkUsed(Order::iterator it) {
  it->used = now_();
  order_.splice(order_.begin(), order_, it);
}

void SessionTable::EndOne(Order::iterator it, bool expired) {
  // The id is moved out before the list node, which owns it, is erased.
  std::string id = std::move(it->id);
  sessions_.erase(id);
  order_.erase(it);
  if (expired) {
    expired_.push_back(id);
    // Only the newest kExpiredKept ids are kept; an older one then counts as kUnknown.
    if (expired_.size() > kExpiredKept) expired_.pop_front();
  }
  if (ended_) ended_(id);
}

// The least recently used come last: the walk stops at the first session
// used within the idle time.
void SessionTable::Sweep() {
  auto now = now_();
  for (auto it = order_.end(); it != order_.begin();) {
    --it;
    if (now - it->used <= limits_.idle) break;
    // Held sessions are skipped, but newer idle ones behind them can still expire.
    if (holds_(it->id) != Holds::kNothing) continue;
    // Erasing invalidates it, so the walk resumes from its successor and the next --it reaches the
    // following older entry.
    auto older = std::next(it);
    EndOne(it, true);
    it = older;
  }
}

std::string SessionTable::Open() {
  Sweep();
  if (sessions_.size() >= limits_.max_sessions) {
    for (auto it = order_.end(); it != order_.begin();) {
      --it;
      // A stream does not stop replacement. When every session runs a call, none ends and the
      // table grows past the cap.
      if (holds_(it->id) == Holds::kCall) continue;
      EndOne(it, true);
      break;
    }
  }
  std::string id = NewSessionID();
  order_.push_front(Entry{id, now_()});
  sessions_[id] = order_.begin();
  return id;
}

SessionTable::Found SessionTable::Use(const std::string& id) {
  Sweep();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return std::find(expired_.begin(), expired_.end(), id) != expired_.end() ? Found::kExpired : Found::kUnknown;
  }
  MarkUsed(it->second);
  return Found::kOpen;
}

void SessionTable::Touch(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) MarkUsed(it->second);
}

bool SessionTable::End(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // With expired false the id is not remembered, so a later Use reports kUnknown.
  EndOne(it->second, false);
  return true;
}

}  // namespace kelvrin::mcp
