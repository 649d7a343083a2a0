// A bounded pool of connections to one database, lent out one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/sqldb/conn.h"
#include "internal/sqldb/value.h"
#include "internal/store/lease.h"
#include "internal/store/rows.h"

namespace kelvrin::store {

// Cancellation of the waits of taking a connection, opening and migrating.
using Context = cliutil::Context;

// At most `max_open` connections, opened on demand and reused. Always
// held by a shared_ptr (Create).
class Pool final : public Lender, public std::enable_shared_from_this<Pool> {
 public:
  using Opener = std::function<Result<std::unique_ptr<sqldb::Conn>>()>;
  static std::shared_ptr<Pool> Create(Opener opener, int max_open);
  Pool(Opener opener, int max_open);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection (or opens one), until the context ends.
  Result<Lease> Acquire(const Context& ctx = Context::Background());
  // Runs statements on a free connection.
  Error Exec(std::string_view sql, const std::vector<sqldb::BindValue>& args = {});
  // Runs one query on a free connection; the rows hold the connection.
  // `timeout` above zero bounds the run time of the statement until Close;
  // `interrupt`, when set, stops it as soon as that context ends.
  Result<Rows> Query(std::string_view sql, const std::vector<sqldb::BindValue>& args = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                     const Context* interrupt = nullptr);
  // Closes idle connections now and leased ones as they come back.
  Error Close();
  // Readies an open pool to be kept for later use: true when every
  // connection is back, none is in a transaction or running a statement,
  // and each has handed back the memory it held for no statement.
  bool Rest();
  int max_open() const { return max_open_; }

 private:
  void Return(std::unique_ptr<sqldb::Conn> conn) override;

  Opener opener_;
  const int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<sqldb::Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace kelvrin::store
