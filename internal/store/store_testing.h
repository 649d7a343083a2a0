// Helpers of the store's tests: a temporary folder, a collected warning
// stream and plain SQL on a file outside the store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sqldb/sqlite_api.h"
#include "internal/sqldb/test_hooks.h"
#include "internal/sqldb/watchdog.h"
#include "internal/store/pool.h"
#include "internal/store/store.h"

namespace kelvrin::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvrin-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects the warning lines of a store.
struct Warnings {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Options Opts() const {
    Options o;
    auto m = mu;
    auto l = lines;
    o.warn = [m, l](std::string_view line) {
      std::lock_guard<std::mutex> lock(*m);
      l->emplace_back(line);
    };
    return o;
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(*mu);
    return *lines;
  }
};

// An event of the engine that a test waits for, from the moment it is made
// until it is destroyed: kProgress, a statement makes a progress call (it
// runs); kInterrupt, the watchdog interrupts a connection. One of each kind
// at a time.
class EngineSignal {
 public:
  enum Kind { kProgress, kInterrupt };
  explicit EngineSignal(Kind kind) : kind_(kind) {
    State& s = Of(kind_);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.count = 0;
    }
    if (kind_ == kProgress) {
      sqldb::SetProgressHookForTest(&Seen<kProgress>);
    } else {
      sqldb::SetInterruptHookForTest(&Seen<kInterrupt>);
    }
  }
  ~EngineSignal() {
    if (kind_ == kProgress) {
      sqldb::SetProgressHookForTest(nullptr);
    } else {
      sqldb::SetInterruptHookForTest(nullptr);
    }
  }
  EngineSignal(const EngineSignal&) = delete;
  EngineSignal& operator=(const EngineSignal&) = delete;

  // Times the event has come so far.
  int Count() {
    State& s = Of(kind_);
    std::lock_guard<std::mutex> lock(s.mu);
    return s.count;
  }
  // Waits until the event has come `n` times in all; false when it has not
  // within `within` (which only bounds a broken test).
  bool Wait(int n = 1, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    State& s = Of(kind_);
    std::unique_lock<std::mutex> lock(s.mu);
    return s.cv.wait_for(lock, within, [&] { return s.count >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  static State& Of(Kind kind) {
    static State states[2];
    return states[kind];
  }
  template <Kind K>
  static void Seen() {
    State& s = Of(K);
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.count;
    s.cv.notify_all();
  }
  Kind kind_;
};

// Runs SQL on a file with a plain connection (fixtures and checks), through
// the same loaded library as the store, so test programs need not link it.
inline void ExecRaw(const std::string& path, const std::string& sql) {
  auto loaded = sqldb::Sqlite();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const sqldb::SqliteApi& lib = **loaded;
  sqlite3* db = nullptr;
  ASSERT_EQ(lib.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* msg = nullptr;
  int rc = lib.exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  lib.free(msg);
  lib.close_v2(db);
  ASSERT_EQ(rc, SQLITE_OK) << m;
}

// The rows of a query as text, one vector per row ("NULL" for null).
inline std::vector<std::vector<std::string>> QueryRaw(const std::string& path,
                                                      const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto loaded = sqldb::Sqlite();
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message();
    return out;
  }
  const sqldb::SqliteApi& lib = **loaded;
  sqlite3* db = nullptr;
  if (lib.open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    lib.close_v2(db);
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (lib.prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << lib.errmsg(db);
    lib.close_v2(db);
    return out;
  }
  while (lib.step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < lib.column_count(stmt); ++i) {
      const unsigned char* t = lib.column_text(stmt, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  lib.finalize(stmt);
  lib.close_v2(db);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<Store> MustOpen(const std::string& path, Options options = {}) {
  auto s = Store::OpenWithContext(Context::Background(), path, std::move(options));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Stores `count` records of the type "offers" into the database at `path`
// (created when missing), each of about `bytes` bytes and holding the word
// "bulk": search answers as large as wanted.
inline Error StoreBulkRecords(const std::string& path, int count, std::size_t bytes) {
  auto st = Store::OpenWithContext(cliutil::Context::Background(), path);
  if (!st.ok()) return st.error();
  const std::string filler(bytes, 'x');
  Error err;
  for (int i = 0; i < count && !err; ++i) {
    std::string id = "bulk" + std::to_string(i);
    err = (*st)->Upsert("offers", id, R"({"id":")" + id + R"(","name":"bulk","pad":")" + filler + "\"}");
  }
  (*st)->Close();
  return err;
}

}  // namespace kelvrin::store::testing
