#include "internal/textfmt/terminal_guard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kelvrin::textfmt {
namespace {

TEST(TerminalStreambuf, StreamsWriteThroughTheFilter) {
  std::ostringstream sink;
  {
    TerminalStreambuf buf(sink.rdbuf());
    std::ostream os(&buf);
    os << "rate limited \x1b[2J" << '\xC2' << '\x9B' << " ok\n";
    os.flush();
    // A character cut at the end is written, escaped, when the buffer goes.
    os << "\xE2\x82";
  }
  EXPECT_EQ(sink.str(), "rate limited \\x1b[2J\\u009b ok\n\\xe2\\x82");
}

}  // namespace
}  // namespace kelvrin::textfmt
