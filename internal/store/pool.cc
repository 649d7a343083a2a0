/*
 * Lends out connections to one database, at most max_open at a time, reusing idle ones before
 * opening new ones. Acquire takes the newest idle connection, or reserves a slot in open_ and runs
 * the opener outside the lock, or else waits on cv_. Return puts a connection back and wakes one
 * waiter. open_ counts connections opened and not yet closed, whether idle or leased, and mu_
 * guards it together with idle_ and closed_. After Close, idle connections are closed at once and
 * each returned one is closed when it arrives.
 */
#include "internal/store/pool.h"

#include <utility>

namespace kelvrin::store {

// make_shared gives the shared ownership that shared_from_this in Acquire requires.
std::shared_ptr<Pool> Pool::Create(Opener opener, int max_open) {
  return std::make_shared<Pool>(std::move(opener), max_open);
}

Pool::Pool(Opener opener, int max_open) : opener_(std::move(opener)), max_open_(max_open) {}

Pool::~Pool() { Close(); }

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (closed_) return Error("sql: database is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      conn->Lend();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < max_open_) {
      // The slot is counted before the lock is released, so concurrent callers cannot open more
      // than max_open between them.
      ++open_;
      lock.unlock();
      auto opened = opener_();
      if (!opened.ok()) {
        lock.lock();
        // A failed open gives its slot back and wakes one waiter, who may now open a connection.
        --open_;
        cv_.notify_one();
        return opened.error();
      }
      (*opened)->Lend();
      return Lease(shared_from_this(), std::move(opened).value());
    }
    // The context is checked only when the caller would have to wait, so a free connection is
    // handed out even after the context has ended.
    if (Error err = ctx.Err()) return err;
    // The context has no way to wake this wait, so look at it now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(20),
                 [this] { return closed_ || !idle_.empty() || open_ < max_open_; });
  }
}

void Pool::Return(std::unique_ptr<sqldb::Conn> conn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<sqldb::Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted in open_; Return closes and uncounts each one when it comes
    // back.
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  Error first;
  for (auto& c : idle) {
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

bool Pool::Rest() {
  std::lock_guard<std::mutex> lock(mu_);
  // Equal counts mean nothing is leased. With three open and two idle, one is out and this returns
  // false before any memory is released.
  if (closed_ || open_ != static_cast<int>(idle_.size())) return false;
  for (auto& c : idle_) {
    if (c->InTransaction() || !c->Quiet()) return false;
  }
  for (auto& c : idle_) c->ReleaseMemory();
  return true;
}

Error Pool::Exec(std::string_view sql, const std::vector<sqldb::BindValue>& args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  // The lease is declared before stmt, so the statement is destroyed first and the connection goes
  // back only after it.
  if (args.empty()) return (*lease)->Exec(sql);
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindAll(args)) return err;
  return stmt->Run();
}

Result<Rows> Pool::Query(std::string_view sql, const std::vector<sqldb::BindValue>& args,
                         std::chrono::milliseconds timeout, const Context* interrupt) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  if (timeout.count() > 0) (*lease)->SetDeadline(std::chrono::steady_clock::now() + timeout);
  if (interrupt != nullptr) (*lease)->SetContext(interrupt);
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindAll(args)) return err;
  // Rows takes both the lease and the statement, so the connection stays out of the pool until the
  // rows are done.
  Rows rows(std::move(lease).value(), std::move(stmt).value());
  if (Error err = rows.Start()) return err;
  return rows;
}

}  // namespace kelvrin::store
