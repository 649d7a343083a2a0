/*
 * Lends read-only Store handles and keeps returned ones in idle_, a vector ordered oldest first
 * and guarded by mu_. Take takes the newest idle handle for the path. If that handle's place no
 * longer names its file, Take closes it and every other idle handle of the path, then opens a
 * fresh one. TakeAt matches by place and makes no such check. Both go through Lend, which sets the
 * per-use interrupt and timeout and wraps the store in a Loan. A Loan hands the store to Return
 * when destroyed or overwritten, and Return keeps or closes it. Stores are closed only after mu_
 * is released.
 */
#include "internal/store/kept.h"

#include <utility>

#include "internal/sqldb/db_place.h"

namespace kelvrin::store {

ReadOnlyShelf::ReadOnlyShelf(Options options, std::size_t max_idle)
    : options_(std::move(options)), max_idle_(max_idle) {}

ReadOnlyShelf::~ReadOnlyShelf() { Clear(); }

// The handle this loan already holds is given back before taking the other's, so it is not lost
// without being returned. The self-check stops a loan from giving back the store it is about to
// move into itself.
ReadOnlyShelf::Loan& ReadOnlyShelf::Loan::operator=(Loan&& other) noexcept {
  if (this != &other) {
    GiveBack();
    // Leaves the other loan with a null shelf, so its destructor gives nothing back.
    shelf_ = std::exchange(other.shelf_, nullptr);
    store_ = std::move(other.store_);
  }
  return *this;
}

ReadOnlyShelf::Loan::~Loan() { GiveBack(); }

void ReadOnlyShelf::Loan::GiveBack() {
  // A default or moved-from loan has neither store nor shelf and returns nothing. The resets below
  // make a second call a no-op.
  if (store_ && shelf_ != nullptr) shelf_->Return(std::move(store_));
  store_.reset();
  shelf_ = nullptr;
}

Result<ReadOnlyShelf::Loan> ReadOnlyShelf::Take(const std::string& path, const Context* interrupt,
                                                std::chrono::milliseconds timeout) {
  std::unique_ptr<Store> kept;
  std::vector<std::unique_ptr<Store>> stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Scans from the back, so the most recently returned handle for the path is chosen.
    // std::next(it).base() is the forward iterator at the same element.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->path() == path) {
        kept = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  // StillNamedBy runs outside mu_, so other callers can take and return handles meanwhile. Those
  // returned during the check are caught by the sweep below if they share the path.
  if (kept && !kept->place_->StillNamedBy()) {
    // Another file (or the same one changed) is there now: the others kept
    // for the path read the old one too, but for one opened since; all go,
    // and the next uses walk the path afresh.
    std::lock_guard<std::mutex> lock(mu_);
    // Moves out each idle handle on the path and leaves null slots, which the erase removes. The
    // kept handle joins them, so all of them close together.
    for (auto& s : idle_) {
      if (s && s->path() == path) stale.push_back(std::move(s));
    }
    std::erase(idle_, nullptr);
    stale.push_back(std::move(kept));
  }
  // Closed after the lock is released. When kept went stale it is now null, so a fresh open
  // follows.
  for (auto& s : stale) s->Close();
  stale.clear();
  // Only this full open counts in opened_; reusing a kept handle leaves the count as it is.
  if (!kept) {
    auto opened = Store::OpenReadOnly(path, options_);
    // A failed open leaves the shelf unchanged and opened_ not incremented.
    if (!opened.ok()) return opened.error();
    kept = std::move(*opened);
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
  }
  return Lend(std::move(kept), interrupt, timeout);
}

Result<ReadOnlyShelf::Loan> ReadOnlyShelf::TakeAt(const std::shared_ptr<sqldb::DatabasePlace>& place,
                                                  const std::string& path, const Context* interrupt,
                                                  std::chrono::milliseconds timeout) {
  std::unique_ptr<Store> kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      // Matches by identity of the shared place object, not by path, and skips the StillNamedBy
      // check that Take makes.
      if ((*it)->place_ == place) {
        kept = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!kept) {
    auto opened = Store::OpenReadOnlyAt(place, path, options_);
    if (!opened.ok()) return opened.error();
    kept = std::move(*opened);
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
  }
  return Lend(std::move(kept), interrupt, timeout);
}

ReadOnlyShelf::Loan ReadOnlyShelf::Lend(std::unique_ptr<Store> store, const Context* interrupt,
                                        std::chrono::milliseconds timeout) {
  // Set on every lend. Return clears interrupt but leaves query_timeout, which the next Lend
  // overwrites.
  store->options_.interrupt = interrupt;
  store->options_.query_timeout = timeout;
  return Loan(this, std::move(store));
}

void ReadOnlyShelf::Return(std::unique_ptr<Store> store) {
  store->options_.interrupt = nullptr;
  // A handle is kept only when max_idle_ is non-zero and its pool's Rest() reports true; otherwise
  // it is closed. When idle_ is full the front (oldest) is evicted. For example, with max_idle_ 2
  // and handles A then B idle, returning C closes A and leaves B, C.
  if (max_idle_ > 0 && store->pool_->Rest()) {
    std::unique_ptr<Store> oldest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() >= max_idle_) {
        oldest = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      idle_.push_back(std::move(store));
    }
    if (oldest) oldest->Close();
    return;
  }
  store->Close();
}

std::size_t ReadOnlyShelf::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

std::size_t ReadOnlyShelf::opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

// Swaps the idle handles out under the lock and closes them after it. Handles on loan still come
// back through Return afterwards.
void ReadOnlyShelf::Clear() {
  std::vector<std::unique_ptr<Store>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(idle_);
  }
  for (auto& s : all) s->Close();
}

}  // namespace kelvrin::store
