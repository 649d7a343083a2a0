// A connection lent out (by a Pool), going back when the lease ends.
#pragma once

#include <memory>
#include <utility>

#include "internal/sqldb/conn.h"

namespace kelvrin::store {

// What lends connections and takes them back (Pool).
class Lender {
 public:
  // Takes back a connection it lent.
  virtual void Return(std::unique_ptr<sqldb::Conn> conn) = 0;

 protected:
  ~Lender() = default;
};

// A connection taken from a pool; goes back when destroyed. It keeps the
// pool alive, so rows may outlive the store handle they came from.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Lender> lender, std::unique_ptr<sqldb::Conn> conn)
      : lender_(std::move(lender)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  sqldb::Conn* operator->() const { return conn_.get(); }
  sqldb::Conn& operator*() const { return *conn_; }
  sqldb::Conn* get() const { return conn_.get(); }
  void Release();

 private:
  std::shared_ptr<Lender> lender_;
  std::unique_ptr<sqldb::Conn> conn_;
};

}  // namespace kelvrin::store
