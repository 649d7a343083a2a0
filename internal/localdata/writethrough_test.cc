/*
 * Checks the write-through helpers in three ways. A table of answer bodies is compared with the
 * entities that writeThroughEntities picks out. A table of mutation bodies is compared with what
 * mutationResponseEntityItems keeps. A fixture with a temporary HOME checks which calls create or
 * fill the data file. The store tests see effects only through that file: whether it exists,
 * entries read back by type and id, or an empty stderr.
 */
#include "internal/localdata/writethrough.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/client/client.h"
#include "internal/base/environment.h"
#include "internal/store/store.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::localdata {

namespace {

// What the write-through finds in each answer shape.
TEST(WriteThroughShapes, Table) {
  // One row pairs a raw body with the exact strings expected; an empty want also means the call
  // must return false.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // empty: nothing stored
  };
  // The rows show how a shape is chosen. A bare array yields its items. One list beside envelope
  // or paging keys yields that list's items, even when nested one level. Two list siblings, a list
  // of scalars, an object without a list, or a null data wrapper keep the whole answer as a single
  // entity. Scalars, non-JSON text and {} yield nothing.
  const Case cases[] = {
      {"array of objects", R"([{"id":1},{"id":2}])", {R"({"id":1})", R"({"id":2})"}},
      {"empty array", "[]", {}},
      {"data with total", R"({"data":[{"id":1}],"total":1})", {R"({"id":1})"}},
      {"empty data, only envelope keys", R"({"data":[],"total":0})", {}},
      {"single sibling beside paging", R"({"offers":[{"id":"o"}],"page":1,"per_page":10})",
       {R"({"id":"o"})"}},
      {"two siblings: whole answer", R"({"offers":[{"id":1}],"surveys":[{"id":2}]})",
       {R"({"offers":[{"id":1}],"surveys":[{"id":2}]})"}},
      {"nested empty items", R"({"data":{"items":[]}})", {}},
      {"nested items", R"({"result":{"items":[{"id":3}],"next_cursor":"c"}})", {R"({"id":3})"}},
      {"nested sibling", R"({"data":{"rows":[{"id":4}]}})", {R"({"id":4})"}},
      {"single object", R"({"id":"p","name":"x"})", {R"({"id":"p","name":"x"})"}},
      {"data object without list", R"({"data":{"id":5}})", {R"({"data":{"id":5}})"}},
      {"scalar", "42", {}},
      {"not json", "<html>", {}},
      {"empty object", "{}", {}},
      {"null data wrapper", R"({"data":null,"x":1})", {R"({"data":null,"x":1})"}},
      {"sibling of scalars is no list", R"({"tags":["a","b"]})", {R"({"tags":["a","b"]})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    bool found = writeThroughEntities(c.body, &got);
    // The return value must be true exactly when entities are expected; got is compared only then,
    // so its contents after a false return are never checked.
    EXPECT_EQ(found, !c.want.empty()) << c.name;
    if (found) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Mutation bodies keep only items that carry an id. A status key counts only when it is text:
// "success" passes, while "error" or a numeric status drop the data. A non-empty path such as
// $.result.entity selects the entity directly.
TEST(MutationWriteBack, EntityTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"object with id", R"({"id":"r1","ok":true})", "", {R"({"id":"r1","ok":true})"}},
      {"list keeps items with id", R"([{"id":1},{"x":2},{"id":3}])", "",
       {R"({"id":1})", R"({"id":3})"}},
      {"success envelope", R"({"status":"success","data":{"id":"r2"}})", "", {R"({"id":"r2"})"}},
      {"error envelope", R"({"status":"error","data":{"id":"r2"}})", "", {}},
      {"data without status", R"({"data":[{"id":"r3"}]})", "", {R"({"id":"r3"})"}},
      {"null", "null", "", {}},
      {"blank", "  ", "", {}},
      {"response path", R"({"result":{"entity":{"id":"e"}}})", "$.result.entity",
       {R"({"id":"e"})"}},
      {"status not text", R"({"status":1,"data":{"id":"r4"}})", "", {}},
  };
  for (const auto& c : cases) {
    // Every row uses the type "rewards", and whole vectors are compared, so both the order and the
    // count of kept items matter.
    EXPECT_EQ(mutationResponseEntityItems("rewards", c.body, c.path), c.want) << c.name;
  }
}

class WriteThroughStoreTest : public ::testing::Test {
 protected:
  // The write calls receive env_, whose HOME points into home_, so DBPath names the file those
  // calls would use.
  void SetUp() override { env_.Set("HOME", home_.path().c_str()); }
  std::string DBPath() const { return home_.Join(".local/share/kelvrin/data.db"); }
  // Reopens the same path after the calls under test, so a Get sees exactly what they stored.
  std::unique_ptr<store::Store> Open() {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), DBPath());
    EXPECT_TRUE(st.ok());
    return std::move(*st);
  }
  testing::TempDir home_;
  base::Environment env_;
};

// A plain 200 answer with no client outcome set, used as the ordinary case.
client::Response Answer(std::string data) { return client::Response{.data = std::move(data), .status = 200}; }

// The only assertion is that the database file never exists, so none of these calls may even open
// the store, not merely skip the write.
TEST_F(WriteThroughStoreTest, SensitiveDryRunVerifyAndBinaryAnswersNeverOpenTheStore) {
  const auto& ctx = cliutil::Context::Background();
  // The client's own outcomes, each with an entity in its data should a
  // caller have put one there.
  client::Response dry = Answer(R"({"id":"d"})");
  dry.dry_run = true;
  client::Response noop = Answer(R"({"id":"v"})");
  noop.verify_noop = client::VerifyNoop{"POST", "/x"};
  client::Response file = Answer(R"({"id":"f"})");
  file.binary = client::BinaryAnswer{"application/zip", "PK"};
  // Each client outcome goes through both writeThroughCache forms and the mutation writer, while
  // its body still holds an entity with an id.
  for (const client::Response* own : {&dry, &noop, &file}) {
    writeThroughCache(ctx, env_, "rewards", *own, false, "/x");
    writeThroughCache(ctx, env_, "rewards", *own);
    writeMutationResponseToStore(ctx, env_, "rewards", *own, "");
  }
  // The management-apps and callbacks-api types are refused even with an id present, and a
  // mutation body with no id has nothing to store.
  writeThroughCache(ctx, env_, "management-apps", Answer(R"([{"id":"a"}])"));
  writeThroughCache(ctx, env_, "callbacks-api", Answer(R"({"id":"c"})"), false, "/x");
  writeMutationResponseToStore(ctx, env_, "management-apps", Answer(R"({"id":"a"})"), "");
  writeMutationResponseToStore(ctx, env_, "rewards", Answer(R"({"nothing":"with id"})"), "");
  EXPECT_FALSE(testing::FileExists(DBPath()));
}

// Only the client says what it did: a service answer that reads like one
// of its outcomes is an answer like any other.
TEST_F(WriteThroughStoreTest, LookAlikeServiceAnswersAreStored) {
  const auto& ctx = cliutil::Context::Background();
  // The read answer lands under key "level", the last segment of "/a/level", in the type that
  // readAnswerType("rewards") names.
  writeThroughCache(ctx, env_, "rewards", Answer(R"({"dry_run": true})"), false, "/a/level");
  // The verify marker inside the body does not block the write; only the response's own
  // verify_noop field does.
  writeMutationResponseToStore(ctx, env_, "rewards", Answer(R"({"id":"v","__kelvrin_verify_synthetic__":true})"), "");
  auto st = Open();
  EXPECT_EQ(*st->Get(readAnswerType("rewards"), "level"), R"({"dry_run": true})");
  EXPECT_TRUE(st->Get("rewards", "v").ok());
}

TEST_F(WriteThroughStoreTest, MutationEntitiesAreStored) {
  writeMutationResponseToStore(cliutil::Context::Background(), env_, "rewards",
                               Answer(R"({"status":"ok","data":[{"id":"c1"},{"id":"c2"}]})"), "");
  auto st = Open();
  EXPECT_TRUE(st->Get("rewards", "c1").ok());
  EXPECT_TRUE(st->Get("rewards", "c2").ok());
}

// A plain file where the data directory belongs makes opening the store fail; both writers must
// then stay silent on stderr.
TEST_F(WriteThroughStoreTest, UnopenableStoreIsSilent) {
  // A file where the data directory should be.
  ASSERT_TRUE(testing::WriteFile(home_.Join(".local/share/kelvrin"), "x"));
  ::testing::internal::CaptureStderr();
  writeThroughCache(cliutil::Context::Background(), env_, "rewards", Answer(R"({"id":1})"), false, "/a/b");
  writeMutationResponseToStore(cliutil::Context::Background(), env_, "rewards", Answer(R"({"id":1})"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelvrin::localdata
