// Read-only handles kept from one use for the next. Opening a handle walks
// the file's path one name at a time, and its first connection sets up the
// engine's functions and reads the schema; a server that opens the store for
// every small query pays that each time. A shelf keeps a few handles that
// are done, and hands one to the next caller of the same path after one
// look-up of the file's name, in the folder the walk checked and the handle
// holds, finds the very file the handle read, unchanged since it was
// checked (DatabasePlace::StillNamedBy); else the handle is closed and a new
// one opened with the full walk.
//
// A handle comes back only in the state a fresh one has: every connection
// back in its pool, none in a transaction or with a statement running, and
// the engine's memory it held for no statement (its page cache) handed
// back; a handle that is not so is closed instead. Whatever else a use
// leaves on a connection (a deadline, a context, a refused function or
// allocation) is cleared when its pool lends it again (Conn::Lend), so
// that no failure of one use is told to the next. A caller can change
// nothing else on a handle: its connections refuse pragma writes, ATTACH,
// and every table, view, index or trigger, temporary ones included
// (ConnSettings::restricted); the file they read is read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/store/store.h"

namespace kelvrin::store {

class ReadOnlyShelf {
 public:
  // Handles open with `options` (their interrupt and query_timeout are set
  // per use), at most `max_idle` kept at once.
  ReadOnlyShelf(Options options, std::size_t max_idle);
  ~ReadOnlyShelf();
  ReadOnlyShelf(const ReadOnlyShelf&) = delete;
  ReadOnlyShelf& operator=(const ReadOnlyShelf&) = delete;

  // A handle taken for one use; it goes back to its shelf when destroyed
  // (its rows must be closed by then). The shelf must outlive it.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&& other) noexcept = default;
    Loan& operator=(Loan&& other) noexcept;
    ~Loan();
    Store* operator->() const { return store_.get(); }
    Store& operator*() const { return *store_; }
    Store* get() const { return store_.get(); }

   private:
    friend class ReadOnlyShelf;
    Loan(ReadOnlyShelf* shelf, std::unique_ptr<Store> store) : shelf_(shelf), store_(std::move(store)) {}
    void GiveBack();
    ReadOnlyShelf* shelf_ = nullptr;
    std::unique_ptr<Store> store_;
  };

  // A handle on `path` whose queries stop at `timeout` after they start
  // (none when zero) and as soon as `interrupt` ends (it must outlive the
  // loan). Fails as Store::OpenReadOnly does.
  Result<Loan> Take(const std::string& path, const Context* interrupt, std::chrono::milliseconds timeout);
  // The same on a place already found and held (`path` names it): a kept
  // handle of that very place, else one opened there.
  Result<Loan> TakeAt(const std::shared_ptr<sqldb::DatabasePlace>& place, const std::string& path,
                      const Context* interrupt, std::chrono::milliseconds timeout);

  // Handles kept now, and handles opened (with the full walk) so far.
  std::size_t idle() const;
  std::size_t opened() const;
  // Closes every kept handle.
  void Clear();

 private:
  void Return(std::unique_ptr<Store> store);
  Loan Lend(std::unique_ptr<Store> store, const Context* interrupt, std::chrono::milliseconds timeout);

  const Options options_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Store>> idle_;  // the most recently returned last
  std::size_t opened_ = 0;
};

}  // namespace kelvrin::store
