// The HTTP transport's sessions: opened by initialize, used by every later
// request, expired after a time without use, ended by DELETE. The clock
// comes from outside, so that expiry is tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace kelvrin::mcp {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Sessions at once. A new session past it ends the least recently used
    // session that has no call running; a new session is never refused.
    std::size_t max_sessions = 1024;
    // A session unused this long, with no call running and no event stream
    // open, expires.
    std::chrono::milliseconds idle = std::chrono::minutes(30);
  };
  // What a session holds that the table must respect: a running call pins
  // it (it is neither replaced nor expired); an open event stream keeps it
  // from expiring but not from being replaced (the stream ends with it).
  enum class Holds { kNothing, kStream, kCall };
  // `holds` tells what a session holds; `ended` is told of every session
  // that ends (by expiry, replacement or End) before it is gone.
  SessionTable(Limits limits, std::function<Clock::time_point()> now, std::function<Holds(const std::string&)> holds,
               std::function<void(const std::string&)> ended);

  // Opens a session and gives its id. Past the cap, the least recently
  // used session without a running call ends first; when every session has
  // a call running, the new one is opened all the same (the running calls
  // are bounded by the call slots, so the table passes the cap by no more
  // than those).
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
  struct Entry {
    std::string id;
    Clock::time_point used;
  };
  using Order = std::list<Entry>;  // most recently used first
  void MarkUsed(Order::iterator it);
  void EndOne(Order::iterator it, bool expired);

  const Limits limits_;
  std::function<Clock::time_point()> now_;
  std::function<Holds(const std::string&)> holds_;
  std::function<void(const std::string&)> ended_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> sessions_;
  std::deque<std::string> expired_;  // newest last
};

// A new random session id (32 hex digits).
std::string NewSessionID();

}  // namespace kelvrin::mcp
