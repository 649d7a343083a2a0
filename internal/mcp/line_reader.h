// Splits the bytes of a stream into lines (the stdio transport's framing).
// Every byte is looked at once to find the ends of lines, however the
// stream is cut into reads and however long its lines are, and no more than
// the longest accepted line plus the last read is held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvrin::mcp {

class LineReader {
 public:
  // Lines longer than `max_line` bytes (without their line feed) are not
  // given; each is reported once as too long and its bytes dropped.
  explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

  // Takes the bytes of one read.
  void Append(std::string_view bytes);

  enum class Kind { kNone, kLine, kTooLong };
  struct Next {
    Kind kind = Kind::kNone;
    // The line without its line feed (kLine); valid until the next call.
    std::string_view line;
  };
  // The next complete line, or a line found too long, or kNone when more
  // input is needed.
  Next Take();
  // At the end of input: the last line, which had no line feed (kNone when
  // there is none or it was too long).
  Next Finish();

  // Bytes looked at so far to find the ends of lines.
  std::size_t scanned() const { return scanned_; }
  // Bytes held.
  std::size_t held() const { return buf_.size(); }

 private:
  const std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // where the current line begins
  std::size_t scan_ = 0;   // no line feed in [start_, scan_)
  bool skipping_ = false;  // inside a line found too long
  std::size_t scanned_ = 0;
};

}  // namespace kelvrin::mcp
