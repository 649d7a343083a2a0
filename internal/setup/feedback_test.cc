/*
 * Checks how feedback entries are built: trimming comes before the 4096-byte cut and the truncated
 * flag, the JSON line has a fixed key order and escaping, and the environment switches and
 * endpoint are read in a set way.
 */
#include "internal/setup/feedback.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/jsontext/json.h"

namespace kelvrin::setup {

namespace {

using std::chrono::system_clock;

TEST(Feedback, EntryTextAndTruncation) {
  struct Case {
    std::string in;
    size_t stored;
    bool truncated;
  };
  // The last case is 4100 bytes long but only 4096 after trimming, so trimming must come before
  // the cut for it to pass untruncated; the 5000-byte case is cut to 4096 and flagged.
  Case cases[] = {
      {"  a b  ", 3, false},
      {std::string(4096, 'x'), 4096, false},
      {std::string(5000, 'x'), 4096, true},
      {"  " + std::string(4096, 'y') + "  ", 4096, false},
  };
  for (const auto& c : cases) {
    bool truncated = false;
    // The time and agent id do not matter here, so the clock's epoch and an empty agent id are
    // enough.
    FeedbackEntry e = newFeedbackEntry(c.in, system_clock::time_point(), "", &truncated);
    EXPECT_EQ(e.text.size(), c.stored);
    EXPECT_EQ(truncated, c.truncated);
  }
}

TEST(Feedback, EntryJSON) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1700000000)) + nanoseconds(120000000);
  {
    bool tr;
    FeedbackEntry e = newFeedbackEntry("a <b> & c", t, "", &tr);
    EXPECT_EQ(jsontext::Encode(e.toJSON()),
              R"({"text":"a \u003cb\u003e \u0026 c","cli":"kelvrin","version":"2.0.1","timestamp":"2023-11-14T22:13:20.12Z"})");
  }
  {
    bool tr;
    // A whole second gives no fractional part, and a non-empty agent_id sits between version and
    // timestamp.
    FeedbackEntry e = newFeedbackEntry("x", system_clock::time_point(seconds(1700000000)), "agent-7", &tr);
    EXPECT_EQ(jsontext::Encode(e.toJSON()),
              R"({"text":"x","cli":"kelvrin","version":"2.0.1","agent_id":"agent-7","timestamp":"2023-11-14T22:13:20Z"})");
  }
  // A character cut at the limit is written as U+FFFD.
  {
    bool tr;
    // 4095 bytes of 'a' plus the two-byte é make 4097 bytes, so the cut at 4096 leaves only é's
    // lead byte after the last 'a'.
    FeedbackEntry e = newFeedbackEntry(std::string(4095, 'a') + "\u00e9", t, "", &tr);
    EXPECT_TRUE(tr);
    std::string line = jsontext::Encode(e.toJSON());
    EXPECT_NE(line.find("a\\ufffd\""), std::string::npos);
  }
}

TEST(Feedback, EnvironmentSwitches) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only 1, true or yes (any case, trimmed) switch on, so "on", "0" and the empty value stay off.
  Case cases[] = {{"1", true}, {" TRUE ", true}, {"Yes", true}, {"0", false}, {"on", false}, {"", false}};
  for (const auto& c : cases) {
    // Both variables get the same value, so each case checks both switches.
    base::Environment env{{"KELVRIN_FEEDBACK_AUTO_SEND", c.value}, {"KELVRIN_FEEDBACK_LOCAL_ONLY", c.value}};
    EXPECT_EQ(feedbackAutoSend(env), c.on) << c.value;
    EXPECT_EQ(feedbackLocalOnly(env), c.on) << c.value;
  }
  // Both leading and trailing whitespace, including the newline, are trimmed.
  base::Environment env{{"KELVRIN_FEEDBACK_ENDPOINT", "  http://127.0.0.1:9/x \n"}};
  EXPECT_EQ(feedbackEndpoint(env), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace kelvrin::setup
