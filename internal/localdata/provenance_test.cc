/*
 * Tests the provenance note and the JSON wrapper through tables of cases. The note tests use a
 * fixed clock so each age bucket and its edges can be pinned exactly, and they check that a
 * non-terminal writer and a dry run stay silent. The wrapper tests compare exact compact output:
 * the meta keys in byte order, the results with their member order and number text kept, and which
 * objects unwrap to their one array. Each note case gets its own terminal writer and error buffer.
 */
#include "internal/localdata/provenance.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kelvrin::localdata {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The null device is a character device, so it counts as a terminal.
class TerminalOut {
 public:
  // Opens the null device for writing and hands the handle, under that name, to the FileWriter;
  // the destructor closes the handle.
  TerminalOut() : f_(std::fopen("/dev/null", "w")), w_(f_, "/dev/null") {}
  ~TerminalOut() { std::fclose(f_); }
  command::Writer& writer() { return w_; }

 private:
  std::FILE* f_;
  command::FileWriter w_;
};

// Builds a local provenance with resource type "rewards", so wrap cases can show every meta field.
// The default reason, user_requested, adds no prefix to the note.
Provenance Local(std::optional<Clock::time_point> synced, std::string reason = "user_requested") {
  Provenance p;
  p.source = "local";
  p.synced_at = synced;
  p.reason = std::move(reason);
  p.resource_type = "rewards";
  return p;
}

TEST(ProvenanceNote, AgesAndSources) {
  const Clock::time_point now = Clock::time_point(1700000000s);
  struct Case {
    Provenance p;
    int count;
    std::string want;
  };
  Provenance live;
  live.source = "live";
  Provenance cache;
  cache.source = "cache";
  // The cases sit on bucket edges: 59 s and a future time both read "just now", 59 min 59 s still
  // counts minutes, 1 h and 23 h 59 min count hours, 24 h gives 1 day, and 71 h truncates to 2
  // days. A cache source, or a local one without a sync time, reads "unknown".
  const Case cases[] = {
      {live, 3, "3 results (live)\n"},
      {cache, 0, "0 results (cached, synced unknown)\n"},
      {Local(std::nullopt), 1, "1 results (cached, synced unknown)\n"},
      {Local(now - 59s), 1, "1 results (cached, synced just now)\n"},
      {Local(now + 10s), 1, "1 results (cached, synced just now)\n"},
      {Local(now - 90s), 1, "1 results (cached, synced 1 minutes ago)\n"},
      {Local(now - 90s, "api_unreachable"), 2,
       "API unreachable. 2 results (cached, synced 1 minutes ago)\n"},
      {Local(now - 59min - 59s), 0, "0 results (cached, synced 59 minutes ago)\n"},
      {Local(now - 1h), 0, "0 results (cached, synced 1 hours ago)\n"},
      {Local(now - 23h - 59min), 0, "0 results (cached, synced 23 hours ago)\n"},
      {Local(now - 24h), 0, "0 results (cached, synced 1 days ago)\n"},
      {Local(now - 71h), 0, "0 results (cached, synced 2 days ago)\n"},
  };
  // Fresh writers in each case keep one case's output from adding to the next case's buffer.
  for (const auto& c : cases) {
    TerminalOut out;
    command::StringWriter err;
    printProvenanceTo(out.writer(), err, c.count, c.p, now);
    EXPECT_EQ(err.str(), c.want);
  }
}

TEST(ProvenanceNote, SilentOffTerminalAndForDryRun) {
  Provenance live;
  live.source = "live";
  // A string writer is not a terminal, so even a live answer prints nothing.
  command::StringWriter notTerminal, err;
  printProvenanceTo(notTerminal, err, 3, live, Clock::now());
  EXPECT_EQ(err.str(), "");
  TerminalOut out;
  Provenance dry;
  dry.source = "dry_run";
  // The same err buffer is reused, so it must still be empty after the dry-run call, which writes
  // to a terminal.
  printProvenanceTo(out.writer(), err, 0, dry, Clock::now());
  EXPECT_EQ(err.str(), "");
}

TEST(ProvenanceWrap, MetaAndResults) {
  Provenance live;
  live.source = "live";
  Provenance local = Local(Clock::time_point(1738314300s), "api_unreachable");  // 2025-01-31T09:05:00Z
  struct Case {
    std::string data;
    Provenance p;
    std::string want;
  };
  // These cases show meta keys in byte order (reason, resource_type, source, synced_at) and
  // results keeping member order {"b":1,"a":2} and the digits 1.50. A lone listed key holding an
  // array unwraps, even with spaces in it. An extra member, an object value or an unlisted key
  // such as "offers" keeps the object as it is.
  const Case cases[] = {
      {R"([{"b":1,"a":2}])", live, R"({"meta":{"source":"live"},"results":[{"b":1,"a":2}]})"},
      {R"({"data":[1,2]})", live, R"({"meta":{"source":"live"},"results":[1,2]})"},
      {R"({"data":[1],"total":1})", live,
       R"({"meta":{"source":"live"},"results":{"data":[1],"total":1}})"},
      {R"({"data":{"id":1}})", live, R"({"meta":{"source":"live"},"results":{"data":{"id":1}}})"},
      {R"({"items": [ 1 ]})", live, R"({"meta":{"source":"live"},"results":[1]})"},
      {R"({"offers":[1]})", live, R"({"meta":{"source":"live"},"results":{"offers":[1]}})"},
      {"not json <x>", live, R"({"meta":{"source":"live"},"results":"not json \u003cx\u003e"})"},
      {R"({"level":1.50})", local,
       R"({"meta":{"reason":"api_unreachable","resource_type":"rewards","source":"local",)"
       R"("synced_at":"2025-01-31T09:05:00Z"},"results":{"level":1.50}})"},
  };
  for (const auto& c : cases) {
    auto got = wrapWithProvenance(c.data, c.p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.data;
  }
}

// Whitespace before the brace is skipped; non-objects and text that fails to decode come back
// exactly as given.
TEST(ProvenanceWrap, UnwrapSingleKeyArray) {
  EXPECT_EQ(unwrapSingleKeyArray(R"(  {"records": [1]})"), "[1]");
  EXPECT_EQ(unwrapSingleKeyArray(R"({"nodes":{"a":1}})"), R"({"nodes":{"a":1}})");
  EXPECT_EQ(unwrapSingleKeyArray("[1]"), "[1]");
  EXPECT_EQ(unwrapSingleKeyArray("{bad"), "{bad");
}

}  // namespace
}  // namespace kelvrin::localdata
