// The HTTP transport's sessions: opened by initialize, used by every later
// request, expired after a time without use, ended by DELETE. The clock
// comes from outside, so that expiry is tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace kelvrin::mcp {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Sessions at once; a new one then replaces the least recently used
    // session that is not busy and was not used within `kept`.
    std::size_t max_sessions = 100;
    // A session unused this long (and not busy) expires.
    std::chrono::milliseconds idle = std::chrono::minutes(30);
    std::chrono::milliseconds kept = std::chrono::minutes(1);
  };
  // `busy` tells whether a session has running calls or open streams (a
  // busy session neither expires nor is replaced); `ended` is told of every
  // session that ends (by expiry, replacement or End) before it is gone.
  SessionTable(Limits limits, std::function<Clock::time_point()> now, std::function<bool(const std::string&)> busy,
               std::function<void(const std::string&)> ended);

  // Opens a session and gives its id; "" when the table is full of
  // sessions that cannot be replaced.
  std::string Open();
  enum class Found { kOpen, kExpired, kUnknown };
  // Finds a session and marks it used. kExpired for one that ended by
  // expiry or replacement (as long as it is remembered).
  Found Use(const std::string& id);
  // Marks an open session used (its call ended, its stream closed).
  void Touch(const std::string& id);
  // Ends an open session; false when it is not open.
  bool End(const std::string& id);
  // Ends the sessions whose idle time passed.
  void Sweep();
  std::size_t size() const { return sessions_.size(); }
  bool Contains(const std::string& id) const { return sessions_.count(id) > 0; }

 private:
  void EndOne(std::map<std::string, Clock::time_point>::iterator it, bool expired);

  const Limits limits_;
  std::function<Clock::time_point()> now_;
  std::function<bool(const std::string&)> busy_;
  std::function<void(const std::string&)> ended_;
  std::map<std::string, Clock::time_point> sessions_;  // id -> last used
  std::deque<std::string> expired_;                    // newest last
};

// A new random session id (32 hex digits).
std::string NewSessionID();

}  // namespace kelvrin::mcp
