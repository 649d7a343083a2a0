#include "internal/mcp/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvrin::mcp {
namespace {

// Feeds `input` in reads of `chunk` bytes and gives what comes out: each
// line, "<too long>" for a line past the bound.
std::vector<std::string> Split(const std::string& input, std::size_t chunk, std::size_t max_line,
                               std::size_t* scanned = nullptr, std::size_t* most_held = nullptr) {
  LineReader r(max_line);
  std::vector<std::string> out;
  auto drain = [&] {
    for (;;) {
      LineReader::Next n = r.Take();
      if (n.kind == LineReader::Kind::kNone) return;
      out.push_back(n.kind == LineReader::Kind::kLine ? std::string(n.line) : "<too long>");
    }
  };
  std::size_t held = 0;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    r.Append(std::string_view(input).substr(at, chunk));
    held = std::max(held, r.held());
    drain();
  }
  if (LineReader::Next last = r.Finish(); last.kind == LineReader::Kind::kLine) {
    out.push_back(std::string(last.line));
  }
  if (scanned) *scanned = r.scanned();
  if (most_held) *most_held = held;
  return out;
}

TEST(LineReaderTest, LinesComeOutWhateverTheReads) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::vector<std::string> want;
  } cases[] = {
      {"plain lines", "a\nbc\n\nd", 10, {"a", "bc", "", "d"}},
      {"no last line", "a\nb\n", 10, {"a", "b"}},
      {"a line at the bound", "12345\n6", 5, {"12345", "6"}},
      {"a line past the bound is dropped once", "123456\nok\n", 5, {"<too long>", "ok"}},
      {"a long last line without a line feed", "ok\n1234567890", 5, {"ok", "<too long>"}},
      {"carriage returns are the caller's", "a\r\n", 10, {"a\r"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      EXPECT_EQ(Split(c.input, chunk, c.max_line), c.want) << c.name << ", reads of " << chunk;
    }
  }
}

TEST(LineReaderTest, EachByteIsLookedAtOnceAndLongLinesAreNotHeld) {
  // Lines without a line feed that grow by small reads: every byte is
  // looked at once to find the end of its line, and what is held stays
  // within the bound plus one read, past the bound too.
  constexpr std::size_t kRead = 65536;
  struct Case {
    std::size_t line;
    std::size_t max_line;
    const char* want;
  } cases[] = {
      {1u << 20, 3u << 20, "line"},
      {2u << 20, 3u << 20, "line"},
      {3u << 20, 3u << 20, "line"},
      {4u << 20, 3u << 20, "<too long>"},
  };
  for (const Case& c : cases) {
    std::string input(c.line, 'x');
    input += "\nnext\n";
    std::size_t scanned = 0, held = 0;
    std::vector<std::string> got = Split(input, kRead, c.max_line, &scanned, &held);
    ASSERT_EQ(got.size(), 2u) << c.line;
    EXPECT_EQ(got[0] == "<too long>" ? "<too long>" : "line", std::string(c.want)) << c.line;
    EXPECT_EQ(got[1], "next");
    EXPECT_EQ(scanned, input.size()) << c.line;
    EXPECT_LE(held, c.max_line + kRead) << c.line;
  }
}

}  // namespace
}  // namespace kelvrin::mcp
