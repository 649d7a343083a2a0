// The error of `analytics --group-by` for a field no record holds: it names
// a bounded number of the fields there are and says how many more, and the
// names it keeps while reading stay bounded however many the store holds.
#include "internal/localdata/analytics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/localdata/localdata_testing.h"

namespace kelvrin::localdata {
namespace {

// The name of field i: sorts as i does.
std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

// "id, k00000, k00001, …" up to the kShownFieldNames first names.
std::string FirstNames(int names) {
  std::string list = "id";
  for (int i = 0; i < names && i + 1 < static_cast<int>(FieldNames::kShownFieldNames); ++i) list += ", " + Name(i);
  return list;
}

TEST(GroupByFieldsTest, NamedUpToABoundAndCountedBeyond) {
  constexpr int kShown = static_cast<int>(FieldNames::kShownFieldNames);
  constexpr int kCounted = static_cast<int>(FieldNames::kCountedFieldNames);
  struct Case {
    const char* name;
    int records;  // each holds "id" and a field of its own: k<i % names>
    int names;
    std::string tail;  // what follows "valid group-by fields: "
  } cases[] = {
      {"a few fields", 30, 3, "id, k00000, k00001, k00002"},
      {"every field named", 60, kShown - 1, FirstNames(kShown - 1)},
      {"one past the bound", kShown, kShown, FirstNames(kShown) + " and 1 more"},
      {"counted exactly", 5000, 5000, FirstNames(5000) + " and " + std::to_string(5000 + 1 - kShown) + " more"},
      {"exactly the count", kCounted - 1, kCounted - 1,
       FirstNames(kCounted - 1) + " and " + std::to_string(kCounted - kShown) + " more"},
      {"far past the count", 30000, 30000,
       FirstNames(30000) + " and more than " + std::to_string(kCounted - kShown) + " more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestStore st;
    std::vector<std::string> batch;
    FieldNames names;
    for (int i = 0; i < c.records; ++i) {
      const std::string own = Name(i % c.names);
      batch.push_back(R"({"id":"r)" + std::to_string(i) + R"(",")" + own + R"(":1})");
      names.Add("id");
      names.Add(own);
    }
    auto stored = st->UpsertBatch("t", batch);
    ASSERT_FALSE(stored.error) << stored.error.message();
    ASSERT_EQ(stored.counts.stored, c.records);

    testing::LocalTree tree;
    tree.Add(newAnalyticsCmd(tree.flags()));
    auto r = tree.Run({"analytics", "--type", "t", "--group-by", "nope", "--db", st.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "group-by field \"nope\" was not found in any t record; valid group-by fields: " + c.tail);
    // What the reading kept.
    EXPECT_EQ(names.Text(), c.tail);
    EXPECT_LE(names.shown(), FieldNames::kShownFieldNames);
    EXPECT_LE(names.counted(), FieldNames::kCountedFieldNames);
  }
}

// Aliases are those of the whole set: a shown "x_id" names its alias "x"
// unless a field "x" exists, and that one sorts before "x_id", so it is shown
// too.
TEST(GroupByFieldsTest, AliasesOfTheShownNames) {
  FieldNames names;
  for (int i = 0; i < 100; ++i) names.Add(Name(i));
  for (const char* n : {"app", "app_id", "b_id", "user_id", "_id", "zz_id"}) names.Add(n);
  std::string list = "_id, app, app_id, b_id";
  for (int i = 0; i < static_cast<int>(FieldNames::kShownFieldNames) - 4; ++i) list += ", " + Name(i);
  EXPECT_EQ(names.Text(), list + " and 86 more (aliases: b)");
}

}  // namespace
}  // namespace kelvrin::localdata
