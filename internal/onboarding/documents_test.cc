/*
 * Tests the strict document reader, change values that keep their number text, integer parsing,
 * the plan presence rules, the plan digest and file errors. Most tests are tables whose expected
 * value is an error message, with an empty text meaning the decode succeeded. Plan cases start
 * from testing::PlanValue and change one value, so that only the rule being tested can fail.
 */
#include "internal/onboarding/documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "internal/jsontext/json.h"
#include "internal/onboarding/onboarding_testing.h"

namespace kelvrin::onboarding {
namespace {

using testing::PlanValue;

// Decodes into a fresh State and returns the message; the cases expect "" whenever the decode
// succeeds.
std::string ErrorOf(std::string_view doc) {
  State state;
  return Decode(doc, state).message();
}

// A state document padded with spaces to exactly `size` bytes.
std::string PaddedState(size_t size) {
  // A valid state document. Since trailing white space is allowed, padding it with spaces changes
  // only its size. `size` must be at least the length of this text, or the subtraction wraps.
  std::string doc = R"({"schema_version":"1","phase":"PREPARED"})";
  doc.append(size - doc.size(), ' ');
  return doc;
}

TEST(OnboardDecodeTest, StrictReaderCases) {
  struct Case {
    std::string name;
    std::string doc;
    std::string_view want;
  };
  // Each case's document is built before the loop, so the two padded cases are full documents of
  // 65536 and 65537 bytes.
  const Case cases[] = {
      {"exactly the limit", PaddedState(kMaxDocumentBytes), ""},
      {"one byte over", PaddedState(kMaxDocumentBytes + 1), msg::kTooLarge},
      {"empty", "", msg::kInvalidJSON},
      {"malformed", R"({"phase":})", msg::kInvalidJSON},
      {"duplicate key", R"({"phase":"A","phase":"B"})", msg::kInvalidJSON},
      {"duplicate key deep",
       R"({"changes":[{"internal_identifier":"x","before":{"a":1,"a":2},"after":null}]})",
       msg::kInvalidJSON},
      {"duplicate through unicode escape", R"({"phase":"A","ph\u0061se":"B"})", msg::kInvalidJSON},
      {"same letters, other case", R"({"phase":"A","Phase":"B"})", msg::kSchema},
      {"two objects", R"({"phase":"A"} {"phase":"B"})", msg::kOneValue},
      {"stray brace", R"({"phase":"A"}})", msg::kOneValue},
      {"scalar run into a word", "1x", msg::kOneValue},
      {"text run into a word", R"("a"b)", msg::kOneValue},
      {"leading zero", "01", msg::kOneValue},
      {"trailing white space", "{\"phase\":\"A\"} \n\t\r\n", ""},
      {"unknown top-level key", R"({"phase":"A","extra":1})", msg::kSchema},
      {"number for text", R"({"phase":1})", msg::kSchema},
      {"null leaves empty", R"({"phase":null,"changes":null})", ""},
      {"any value in before", R"({"changes":[{"before":{"x":[1,{"y":null}]}}]})", ""},
      {"unknown key in change", R"({"changes":[{"internal_identifier":"x","why":1}]})", msg::kSchema},
      {"array at top", "[]", msg::kSchema},
      {"control character in text", "{\"phase\":\"a\x01\"}", msg::kInvalidJSON},
      {"trailing comma", R"({"phase":"A",})", msg::kInvalidJSON},
      {"nested to the limit", R"({"changes":[{"before":)" + std::string(kMaxJSONDepth - 3, '[') +
                                  std::string(kMaxJSONDepth - 3, ']') + "}]}",
       ""},
      {"nested past the limit", std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
       msg::kTooDeep},
      {"nested past the limit and malformed", std::string(5000, '['), msg::kTooDeep},
  };
  // The case name is streamed on failure because EXPECT_EQ alone would not show which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.doc), c.want) << c.name;
  }
}

// Found by the onboarding fuzz target: 3520 nested arrays overflowed the
// stack of a sanitizer build before the depth limit was reached.
TEST(OnboardDecodeTest, NestingBeyondTheLimitIsAnError) {
  // Both bracket kinds are tried at the limit, one past it, and at 3520 and 9000 levels.
  for (int depth : {kMaxJSONDepth, kMaxJSONDepth + 1, 3520, 9000}) {
    for (const char* open_close : {"[]", "{}"}) {
      std::string doc;
      // The object form nests {"a": repeatedly and ends in 1. For example, a depth of 2 gives
      // {"a":{"a":1}}, which reaches kSchema at the limit because "a" is no State key.
      for (int i = 0; i < depth; i++) doc += open_close[0] == '[' ? "[" : "{\"a\":";
      doc += open_close[0] == '[' ? "" : "1";
      doc += std::string(static_cast<size_t>(depth), open_close[1]);
      // Within the limit the document is read and only the schema refuses it.
      EXPECT_EQ(ErrorOf(doc), depth <= kMaxJSONDepth ? msg::kSchema : msg::kTooDeep)
          << depth << open_close;
    }
  }
}

// Numbers keep the text they were written with, so a change's values are
// written back as read, also past a double's range; invalid UTF-8 and lone
// surrogate escapes read as U+FFFD, as everywhere else JSON is read.
TEST(OnboardDecodeTest, ChangeValuesWrittenBackAsRead) {
  // Each row gives the text of a `before` value and the exact text it must encode back to.
  struct Case {
    std::string name;
    std::string before;  // as written in the document
    std::string written;  // as written back
  };
  // Number rows are written back unchanged; in the array row only the spaces go, so 1.50, -0 and
  // 0.0 keep their form. String rows show the replacement character and a surrogate pair joined
  // into one four-byte character.
  const Case cases[] = {
      {"past a double's range", "1e400", "1e400"},
      {"negative past the range", "-1E+400", "-1E+400"},
      {"below the smallest double", "1e-400", "1e-400"},
      {"more digits than a double", "12345678901234567890123", "12345678901234567890123"},
      {"trailing zeros", "[1.50, -0, 0.0]", "[1.50,-0,0.0]"},
      {"invalid UTF-8", "\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {"lone high surrogate", R"("\ud800x")", "\"\xef\xbf\xbdx\""},
      {"lone low surrogate", R"("\udc00")", "\"\xef\xbf\xbd\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    // The same change wraps every case. Only `before` varies, and `after` is fixed at true.
    std::string doc = R"({"changes":[{"internal_identifier":"x","before":)" + c.before +
                      R"(,"after":true}]})";
    State state;
    ASSERT_FALSE(Decode(doc, state)) << c.name;
    ASSERT_EQ(state.changes.size(), 1u) << c.name;
    EXPECT_EQ(jsontext::Encode(ToValue(state.changes[0])),
              R"({"internal_identifier":"x","before":)" + c.written + R"(,"after":true})")
        << c.name;
  }
}

// Reads currency.scale through a full plan, so only the integer rule can fail.
TEST(OnboardDecodeTest, IntegerFieldTakesPlainIntegerLiterals) {
  struct Case {
    std::string scale;
    bool ok;
    int64_t want;
  };
  // The boundary rows show that both ends of int64_t are accepted, while one past INT64_MAX, a
  // fraction, an exponent and a quoted number are all refused.
  const Case cases[] = {
      {"2", true, 2},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"2.0", false, 0},
      {"2e0", false, 0},
      {"1e400", false, 0},
      {"\"2\"", false, 0},
  };
  for (const Case& c : cases) {
    std::string doc = PlanValue().dump();
    // The 9 characters replaced are exactly "scale":2 as PlanValue dumps it; the test depends on
    // that text being present.
    doc.replace(doc.find("\"scale\":2"), 9, "\"scale\":" + c.scale);
    Plan plan;
    Error err = Decode(doc, plan);
    EXPECT_EQ(!err, c.ok) << c.scale << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(plan.currency.scale, c.want) << c.scale;
    }
  }
}

// Shows that the key check reaches list elements: one extra key in a check fails the whole
// evidence document.
TEST(OnboardDecodeTest, EvidenceCheckRejectsExtraKey) {
  Evidence evidence;
  EXPECT_EQ(Decode(R"({"checks":[{"id":"client_build","status":"PASS","extra":"x"}]})", evidence)
                .message(),
            msg::kSchema);
  // A check with only id and note is accepted, because the reader has no presence rules for
  // evidence, and the note survives decoding.
  EXPECT_FALSE(Decode(R"({"checks":[{"id":"client_build","note":"fine"}]})", evidence));
  ASSERT_EQ(evidence.checks.size(), 1u);
  EXPECT_EQ(evidence.checks[0].note, "fine");
}

TEST(OnboardDecodeTest, PlanPresenceAndTypes) {
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::string_view want;
  };
  // A null demand passes Decode because only the presence of a top-level key is checked. A null
  // app fails on its required mode, and a wrong type is refused by the reader before any presence
  // rule runs.
  const Case cases[] = {
      {"valid", [](Value&) {}, ""},
      {"missing demand", [](Value& v) { v.erase("demand"); }, msg::kMissingField},
      {"demand null passes the reader", [](Value& v) { v["demand"] = nullptr; }, ""},
      {"app null", [](Value& v) { v["app"] = nullptr; }, msg::kMissingValue},
      {"scale null", [](Value& v) { v["currency"]["scale"] = nullptr; }, msg::kMissingValue},
      {"rounding missing", [](Value& v) { v["currency"].erase("rounding"); }, msg::kMissingValue},
      {"release digest missing", [](Value& v) { v["release"].erase("artifact_sha256"); },
       msg::kMissingValue},
      {"scale with fraction", [](Value& v) { v["currency"]["scale"] = 2.5; }, msg::kSchema},
      {"scale quoted", [](Value& v) { v["currency"]["scale"] = "2"; }, msg::kSchema},
      {"app is text", [](Value& v) { v["app"] = "x"; }, msg::kSchema},
      {"unknown app key", [](Value& v) { v["app"]["colour"] = "red"; }, msg::kSchema},
      {"preserve_existing as text", [](Value& v) { v["currency"]["preserve_existing"] = "no"; },
       msg::kSchema},
  };
  for (const Case& c : cases) {
    Value v = PlanValue();
    c.edit(v);
    Plan plan;
    EXPECT_EQ(Decode(v.dump(), plan).message(), c.want) << c.name;
  }
  // A scale written with an exponent is a fraction to the schema.
  std::string doc = PlanValue().dump();
  doc.replace(doc.find("\"scale\":2"), 9, "\"scale\":2e0");
  Plan plan;
  EXPECT_EQ(Decode(doc, plan).message(), msg::kSchema);
}

TEST(OnboardDigestTest, IndependentOfLayoutAndOmittedKeys) {
  // The reordered text below holds the same values as PlanValue, laid out differently. Its empty
  // app name is left out by CanonicalJSON, so it cannot change the digest.
  Plan a = testing::PlanFrom(PlanValue());
  // Reordered keys and other white space.
  std::string reordered = R"({"release":{"artifact_sha256":"","source_revision":"unreleased","version":"unreleased"},
    "callback":{"reconciliation_policy":"review","url":"https://example.com/callback"},
    "currency":{"scale":2,"rounding":"floor","preserve_existing":false,"label":"Coins",
                "user_reward_share_percent":"50","base_units_per_usd":"100"},
    "demand":["offers","surveys"],"provisioning":"helper","recipe":"iframe-node-sqlite-v1",
    "integration":"iframe","environment":"staging",
    "app":{"product_url":"https://example.com/app","id":"app-1","mode":"existing","name":""},
    "workspace_id":"ws-1","setup_id":"setup-1","schema_version":"1"})";
  Plan b;
  ASSERT_FALSE(Decode(reordered, b));
  EXPECT_EQ(a.Digest(), b.Digest());
  EXPECT_EQ(a.Digest().size(), 64u);

  Value changed = PlanValue();
  // Order within a list counts, so swapping the two demand entries must give a different digest.
  changed["demand"] = Value::array({"surveys", "offers"});
  EXPECT_NE(testing::PlanFrom(changed).Digest(), a.Digest());
}

TEST(OnboardDigestTest, CanonicalEncoding) {
  Value v = PlanValue();
  v["currency"]["label"] = "a<b>&\"\\\b\f\n\r\t\x01\u2028é";
  v["demand"] = Value::array();
  // An empty demand list is written as null, and the erased product_url is left out of app
  // entirely.
  v["app"].erase("product_url");
  Plan plan = testing::PlanFrom(v);
  EXPECT_EQ(plan.CanonicalJSON(),
            R"({"schema_version":"1","setup_id":"setup-1","workspace_id":"ws-1",)"
            R"("app":{"mode":"existing","id":"app-1"},"environment":"staging",)"
            R"("integration":"iframe","recipe":"iframe-node-sqlite-v1","provisioning":"helper",)"
            R"("demand":null,"currency":{"label":"a\u003cb\u003e\u0026\"\\\b\f\n\r\t\u0001\u2028é",)"
            R"("base_units_per_usd":"100","user_reward_share_percent":"50","scale":2,)"
            R"("rounding":"floor","preserve_existing":false},)"
            R"("callback":{"url":"https://example.com/callback","reconciliation_policy":"review"},)"
            R"("release":{"version":"unreleased","source_revision":"unreleased","artifact_sha256":""}})");
}

// The three failures are a path that cannot be opened, a directory that opens but cannot be read,
// and a file 100 bytes over the size limit.
TEST(OnboardReadDocumentTest, FileErrors) {
  Plan plan;
  EXPECT_EQ(ReadDocument("/nonexistent/plan.json", plan).message(), msg::kCannotOpen);
  // Opening "/" read-only succeeds, but reading a directory fails, so this expects kCannotRead
  // rather than kCannotOpen.
  EXPECT_EQ(ReadDocument("/", plan).message(), msg::kCannotRead);
  std::string path = ::testing::TempDir() + "big.json";
  {
    // The inner block closes the stream, so the file is flushed before ReadDocument opens it.
    std::ofstream f(path);
    f << std::string(kMaxDocumentBytes + 100, ' ');
  }
  // The file is all spaces, so only the size check can fail it.
  EXPECT_EQ(ReadDocument(path, plan).message(), msg::kTooLarge);
}

}  // namespace
}  // namespace kelvrin::onboarding
