/*
 * Tests of the import line loop, the line limit, opening input files and the command's argument
 * checks. A recording poster stands in for the API client, and in-memory streams supply the lines.
 */
#include "internal/localdata/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/localdata/localdata_testing.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;

// Records each path and encoded body. A body containing "reject" returns an error, which drives
// the failed-post path.
class RecordingPoster : public importPoster {
 public:
  Error Post(const cliutil::Context&, std::string_view path, const client::Body& body) override {
    paths.emplace_back(path);
    bodies.push_back(body.encoded().value_or("<none>"));
    if (bodies.back().find("reject") != std::string::npos) return Error("POST /x returned HTTP 422");
    return Error();
  }
  std::vector<std::string> paths, bodies;
};

// fmemopen reads the buffer in place, so data must outlive f. It is declared first, so it is built
// before the stream opens on it.
struct MemFile {
  explicit MemFile(std::string text) : data(std::move(text)) {
    f = fmemopen(data.data(), data.size(), "r");
  }
  ~MemFile() { std::fclose(f); }
  std::string data;
  std::FILE* f;
};

// Trace: "\n" and "  # a comment" are skipped. "[1,2]" fails decoding. The CRLF object is trimmed
// and posted with sorted keys and 2.5. "reject" is posted and then fails. The final "null" without
// a line feed is posted and succeeds, giving 2 succeeded, 2 failed and 2 skipped.
TEST(Import, CountsLinesAndKeepsGoing) {
  MemFile in(
      "\n"
      "  # a comment\n"
      "[1,2]\n"
      "{\"b\":1,\"a\":2.50}\r\n"
      "{\"reject\":true}\n"
      "null");
  RecordingPoster poster;
  command::StringWriter err;
  auto counts = runImportLines(cliutil::Context::Background(), poster, "/offers", in.f, err);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->succeeded, 2);
  EXPECT_EQ(counts->failed, 2);
  EXPECT_EQ(counts->skipped, 2);
  EXPECT_EQ(poster.bodies, (std::vector<std::string>{R"({"a":2.5,"b":1})", R"({"reject":true})",
                                                     "null"}));
  EXPECT_EQ(poster.paths[0], "/offers");
  EXPECT_THAT(err.str(), HasSubstr("warning: skipping invalid JSON line: "));
  EXPECT_THAT(err.str(), HasSubstr("warning: failed to import record: POST /x returned HTTP 422\n"));
}

// The line of spaces trims to empty and is skipped. In the second stream "{}" is posted before the
// long line aborts the run, so one body went out.
TEST(Import, LineLimit) {
  // The limit counts the line feed: 1 MiB - 1 bytes of text fit, 1 MiB do not.
  std::string fits(kImportMaxLine - 1, ' ');
  MemFile ok(fits + "\n{}\n");
  RecordingPoster poster;
  command::StringWriter err;
  auto counts = runImportLines(cliutil::Context::Background(), poster, "/x", ok.f, err);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->skipped, 1);
  EXPECT_EQ(counts->succeeded, 1);

  MemFile tooLong("{}\n" + std::string(kImportMaxLine, 'x') + "\n");
  RecordingPoster p2;
  auto failed = runImportLines(cliutil::Context::Background(), p2, "/x", tooLong.f, err);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("reading input: line too long"));
  EXPECT_EQ(p2.bodies.size(), 1u);
}

// The missing file's message carries the strerror text. A directory is refused. A real file opens
// and the test closes the stream itself.
TEST(Import, InputFiles) {
  kelvrin::testing::TempDir dir;
  auto missing = openImportInput(dir.Join("nope.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("nope.jsonl: No such file or directory"));
  auto folder = openImportInput(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(folder.error().message(), HasSubstr("is a directory"));
  ASSERT_TRUE(kelvrin::testing::WriteFile(dir.Join("f.jsonl"), "{}\n"));
  auto file = openImportInput(dir.Join("f.jsonl"));
  ASSERT_TRUE(file.ok());
  std::fclose(*file);
}

// Argument-count errors give status 1 before the required-flag check, which gives status 2. The
// second case passes --input yet still fails on the count.
TEST(Import, ArgumentChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"import"}, 1, "accepts 1 arg(s), received 0"},
      {{"import", "a", "b", "--input", "f"}, 1, "accepts 1 arg(s), received 2"},
      {{"import", "offers"}, 2, "required flag(s) \"input\" not set"},
  };
  for (const auto& c : cases) {
    testing::LocalTree tree;
    tree.Add(newImportCmd(tree.flags()));
    auto r = tree.Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace kelvrin::localdata
