// Two processes writing one database at once, while it is being created.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

// Each writer stores kBatches × kPerBatch records, 20 × 50 = 1000, so the two writers together
// must leave 2000.
constexpr int kBatches = 20;
constexpr int kPerBatch = 50;

// Runs in a forked child: opens (creating) the database and writes its
// batches; the exit status tells the parent whether everything succeeded.
[[noreturn]] void Writer(const std::string& path, const std::string& tag) {
  Options o;
  // Discards warnings, so the child's stderr carries only its own failure lines.
  o.warn = [](std::string_view) {};
  auto s = Store::OpenWithContext(Context::Background(), path, o);
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", tag.c_str(), s.error().message().c_str());
    // _exit skips the atexit handlers and static destructors the child inherited from the parent,
    // which belong to the parent alone.
    _exit(2);
  }
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> items;
    for (int i = 0; i < kPerBatch; ++i) {
      // Ids are "<tag>-<n>" with n running 0 to 999 across the batches, so neither writer repeats
      // an id or shares one with the other.
      items.push_back(R"({"id":")" + tag + "-" + std::to_string(b * kPerBatch + i) +
                      R"(","name":"item )" + tag + R"("})");
    }
    auto r = (*s)->UpsertBatch("offers", items);
    // Exit codes 2, 3 and 4 tell the parent which step failed: opening, a batch write, or saving
    // the sync state.
    if (r.error || r.counts.stored != kPerBatch) {
      std::fprintf(stderr, "%s: %s\n", tag.c_str(), r.error.message().c_str());
      _exit(3);
    }
    // The last state saved has b = kBatches - 1 = 19, which the parent expects as total_count of
    // "offers-b".
    if (Error err = (*s)->SaveSyncState("offers-" + tag, std::to_string(b), b)) _exit(4);
  }
  (*s)->Close();
  _exit(0);
}

TEST(ConcurrencyTest, TwoProcessesCreatingAndWritingLoseNothing) {
  TempDir dir;
  std::string path = dir.File("sub/data.db");
  std::vector<pid_t> children;
  for (const char* tag : {"a", "b"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Writer never returns, so the child never reaches push_back or the parent's checks below.
    if (pid == 0) Writer(path, tag);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->Count("offers"), 2 * kBatches * kPerBatch);
  EXPECT_EQ(store->Search("item a", 0, "offers")->size(), 50u);
  EXPECT_EQ(store->GetSyncState("offers-b")->total_count, kBatches - 1);
  // Reads the table directly, so the total does not rest on Store's own Count.
  EXPECT_EQ(testing::QueryRaw(path, "SELECT count(*) FROM offers")[0][0],
            std::to_string(2 * kBatches * kPerBatch));
}

TEST(ConcurrencyTest, ThreadsSharingOneHandle) {
  TempDir dir;
  auto store = MustOpen(dir.File("data.db"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // All four threads write through one shared handle, and ids "<w>-<n>" with n from 0 to 199
    // keep each thread's records apart.
    workers.emplace_back([&store, w] {
      for (int b = 0; b < 10; ++b) {
        std::vector<std::string> items;
        for (int i = 0; i < 20; ++i) {
          items.push_back(R"({"id":")" + std::to_string(w) + "-" + std::to_string(b * 20 + i) +
                          R"("})");
        }
        EXPECT_FALSE(store->UpsertBatch("users", items).error);
        EXPECT_TRUE(store->Search("users", 5).ok());
      }
    });
  }
  for (auto& t : workers) t.join();
  // 4 threads × 10 batches × 20 records gives 800.
  EXPECT_EQ(*store->Count("users"), 4 * 10 * 20);
}

}  // namespace
}  // namespace kelvrin::store
