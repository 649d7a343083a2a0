#include "internal/mcp/line_reader.h"

#include <algorithm>

namespace kelvrin::mcp {

namespace {
// Held bytes up to which the buffer grows as strings do; past it, it is
// given room for the longest line at once (a doubling would hold the old
// copy and the new one), and it gives that room back once it holds this
// little again.
constexpr std::size_t kSmall = 1u << 20;
}  // namespace

void LineReader::Append(std::string_view bytes) {
  // What was given or dropped goes first, so that what is held is one
  // partial line and this read.
  if (start_ > 0) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  std::size_t size = buf_.size() + bytes.size();
  if (size > kSmall && size > buf_.capacity()) {
    buf_.reserve(std::max(size, max_line_ + bytes.size()));
  } else if (size <= kSmall && buf_.capacity() > 2 * kSmall) {
    std::string(buf_).swap(buf_);
  }
  buf_.append(bytes);
}

LineReader::Next LineReader::Take() {
  for (;;) {
    std::size_t nl = buf_.find('\n', scan_);
    scanned_ += (nl == std::string::npos ? buf_.size() : nl + 1) - scan_;
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      if (skipping_) {
        buf_.clear();
        start_ = scan_ = 0;
        return {};
      }
      if (scan_ - start_ > max_line_) {
        skipping_ = true;
        buf_.clear();
        start_ = scan_ = 0;
        return {Kind::kTooLong, {}};
      }
      return {};
    }
    std::size_t begin = start_;
    start_ = scan_ = nl + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (nl - begin > max_line_) return {Kind::kTooLong, {}};
    return {Kind::kLine, std::string_view(buf_).substr(begin, nl - begin)};
  }
}

LineReader::Next LineReader::Finish() {
  Next next;
  if (!skipping_ && buf_.size() > start_) {
    next = {Kind::kLine, std::string_view(buf_).substr(start_)};
  }
  start_ = scan_ = buf_.size();
  skipping_ = false;
  return next;
}

}  // namespace kelvrin::mcp
