/*
 * Sends a leased connection back to its lender, with its interrupt cleared, when the lease is
 * released, destroyed or overwritten by a move.
 */
#include "internal/store/lease.h"

namespace kelvrin::store {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    lender_ = std::move(other.lender_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_ && lender_ != nullptr) {
    conn_->ClearInterrupt();
    lender_->Return(std::move(conn_));
  }
  conn_.reset();
  lender_.reset();
}

}  // namespace kelvrin::store
