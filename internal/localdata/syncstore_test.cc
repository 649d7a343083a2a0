/*
 * Tests the sync engine's writers against a store opened fresh for each test in a temporary
 * directory, with warnings collected by the Warnings helper. The tests cover the refusal of
 * sensitive types, the counts of a batch, and the record each single answer lands in.
 */
#include "internal/localdata/syncstore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/store/store_testing.h"

namespace kelvrin::localdata {

namespace {

class SyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { st_ = store::testing::MustOpen(dir_.File("data.db"), warnings_.Opts()); }
  store::testing::TempDir dir_;
  store::testing::Warnings warnings_;
  std::unique_ptr<store::Store> st_;
};

TEST_F(SyncStoreTest, SensitiveTypesAreRefused) {
  // For both sensitive names, the batch and single writers must refuse and leave the store empty.
  for (const char* type : {"callbacks-api", "management-apps"}) {
    auto out = upsertResourceBatch(*st_, type, {R"({"id":"a"})"});
    EXPECT_EQ(out.error.message(), "sensitive management/callback responses cannot be cached");
    EXPECT_EQ(out.stored, 0);
    EXPECT_EQ(out.missing_id, 0);
    EXPECT_TRUE(upsertSingleObject(*st_, type, R"({"id":"a"})").Is(ErrSensitiveResourceNotCached()));
    EXPECT_EQ(*st_->Count(type), 0);
  }
}

TEST_F(SyncStoreTest, BatchCounts) {
  // Of the three items, only the object with an id is stored. The object without an id counts as
  // missing_id, and the bare number counts as neither.
  auto out = upsertResourceBatch(*st_, "offers", {R"({"id":"1"})", R"({"x":1})", "3"});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.stored, 1);
  EXPECT_EQ(out.missing_id, 1);
}

TEST_F(SyncStoreTest, SingleObjects) {
  // reports-report has no typed writer, so the numeric id 7 becomes the record key "7".
  ASSERT_FALSE(upsertSingleObject(*st_, "reports-report", R"({"id":7,"n":1})"));
  EXPECT_TRUE(st_->Get("reports-report", "7").ok());
  // Without an id the key is the resource word itself, and each later answer overwrites the same
  // record.
  ASSERT_FALSE(upsertSingleObject(*st_, "reports-report", R"({"n":2})"));
  EXPECT_EQ(*st_->Get("reports-report", "reports-report"), R"({"n":2})");
  ASSERT_FALSE(upsertSingleObject(*st_, "reports-report", R"({"n":3})"));
  EXPECT_EQ(*st_->Get("reports-report", "reports-report"), R"({"n":3})");
  // A non-object body also goes under the resource word.
  ASSERT_FALSE(upsertSingleObject(*st_, "reports-report", R"("text")"));
  EXPECT_EQ(*st_->Get("reports-report", "reports-report"), R"("text")");

  // The apps writer rejects an object without an id and stores nothing.
  Error err = upsertSingleObject(*st_, "apps", R"({"title":"no id"})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing id for apps"), std::string::npos) << err.message();
  EXPECT_EQ(*st_->Count("apps"), 0);
  ASSERT_FALSE(upsertSingleObject(*st_, "apps", R"({"id":"app-1"})"));
  auto got = st_->Get("apps", "app-1");
  EXPECT_TRUE(got.ok()) << got.error().message() << " " << *st_->Count("apps");
}

TEST(SyncStoreUnits, ExtractIDSuffixFallback) {
  auto obj = nlohmann::json::parse(R"({"reports-report_id":"r9","name":"x"})");
  // extractID only forwards to the store's rule. A key named after the resource with "_id" is the
  // case checked here.
  EXPECT_EQ(extractID("reports-report", obj), store::ExtractResourceID("reports-report", obj));
}

}  // namespace
}  // namespace kelvrin::localdata
