/*
 * Tests the sync hints against a real store in a temporary directory, whose clock is pinned to
 * kSynced, so every saved checkpoint carries that time. Each case then sets the age through the
 * now passed to emitSyncHints. Hint runs emitSyncHints into a StringWriter and returns what was
 * written, so an empty string means no hint. Unit tests at the end cover the rounding and the
 * missing-table check on their own.
 */
#include "internal/localdata/synchints.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::localdata {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kSynced = Clock::time_point(1700000000s);
constexpr const char* kNever =
    "hint: local store has not been synced yet. Run 'kelvrin sync' before trusting local "
    "results.\n";

class SyncHintsTest : public ::testing::Test {
 protected:
  std::unique_ptr<store::Store> Open() {
    store::Options o;
    // Pinning the store's clock makes SaveSyncState record kSynced, so kSynced + age gives exactly
    // that age.
    o.now = [] { return kSynced; };
    return store::testing::MustOpen(dir_.File("data.db"), o);
  }
  std::string Hint(store::Store* st, std::string_view type, std::chrono::nanoseconds maxAge,
                   Clock::time_point now) {
    command::StringWriter w;
    emitSyncHints(&w, st, type, maxAge, now);
    return w.str();
  }
  store::testing::TempDir dir_;
};

TEST_F(SyncHintsTest, Ages) {
  auto st = Open();
  // An empty Error converts to false, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(st->SaveSyncState("offers", "c", 3));
  struct Case {
    std::chrono::nanoseconds age, maxAge;
    std::string want;
  };
  // 90s against 1min shows rounding up to 2m0s, and 50400ms shows rounding down to 50s. 30min
  // against 30min shows that equality prints nothing, and maxAge 0s turns the age hint off even at
  // 100h.
  const Case cases[] = {
      {31min, 30min,
       "hint: local store data is 31m0s old, older than --max-age=30m0s. Run 'kelvrin sync' to "
       "refresh.\n"},
      {29min, 30min, ""},
      {30min, 30min, ""},
      {90s, 1min,
       "hint: local store data is 2m0s old, older than --max-age=1m0s. Run 'kelvrin sync' to "
       "refresh.\n"},
      {50400ms, 30s,
       "hint: local store data is 50s old, older than --max-age=30s. Run 'kelvrin sync' to "
       "refresh.\n"},
      {65min, 1h,
       "hint: local store data is 1h5m0s old, older than --max-age=1h0m0s. Run 'kelvrin sync' "
       "to refresh.\n"},
      {100h, 0s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hint(st.get(), "offers", c.maxAge, kSynced + c.age), c.want)
        << c.age.count() << " " << c.maxAge.count();
  }
}

TEST_F(SyncHintsTest, NeverSynced) {
  auto st = Open();
  EXPECT_EQ(Hint(st.get(), "offers", 0s, kSynced), kNever);
  EXPECT_EQ(Hint(st.get(), "", 30min, kSynced), kNever);
  // A checkpoint for "apps" does not make "offers" synced. The typed lookup below still prints the
  // never-synced hint.
  ASSERT_FALSE(st->SaveSyncState("apps", "", 0));  // a --full checkpoint counts
  EXPECT_EQ(Hint(st.get(), "offers", 30min, kSynced), kNever);
  EXPECT_EQ(Hint(st.get(), "apps", 30min, kSynced + 1min), "");
  // Without a type the oldest checkpoint of any type decides.
  EXPECT_EQ(Hint(st.get(), "", 30min, kSynced + 1min), "");
  // A null store behaves like a store that was never synced.
  EXPECT_EQ(Hint(nullptr, "apps", 30min, kSynced), kNever);
  emitSyncHints(nullptr, st.get(), "offers", 0s);  // no writer: nothing, no crash
}

TEST_F(SyncHintsTest, MissingSyncStateTableMeansNeverSynced) {
  const std::string path = dir_.File("data.db");
  auto st = Open();
  // The table is dropped behind the open store, so the read must treat the missing table as never
  // synced, not fail.
  store::testing::ExecRaw(path, "DROP TABLE sync_state");
  auto state = readSyncHintState(st.get(), "offers");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_FALSE(state->synced);
  EXPECT_EQ(Hint(st.get(), "offers", 30min, kSynced), kNever);
}

TEST(SyncHintUnits, RoundAge) {
  EXPECT_EQ(syncHintRoundAge(90s), 2min);
  EXPECT_EQ(syncHintRoundAge(89s), 1min);
  EXPECT_EQ(syncHintRoundAge(50400ms), 50s);
  EXPECT_EQ(syncHintRoundAge(500ms), 1s);
  // 1829s is 30min plus 29s, and 29s is under half a minute, so it rounds down to 30min.
  EXPECT_EQ(syncHintRoundAge(1800s + 29s), 30min);
  EXPECT_TRUE(syncHintMissingTable(Error::Wrap("query", Error("no such table: sync_state"))));
  EXPECT_FALSE(syncHintMissingTable(Error("disk I/O error")));
}

}  // namespace
}  // namespace kelvrin::localdata
