// A FIFO that hands a text to the first program that opens it for reading,
// for tests of programs that must not read a FIFO. Opening a FIFO that no
// one writes waits for a writer, and reading it waits for text or an end:
// here a writer waits (in a thread of its own) for the first reader, writes
// the text and closes. So a program that opens and reads the FIFO gets the
// text and its end, and a test of it fails at once on what it read instead
// of hanging; a program that only looks at it and closes it reads nothing.
//
//   FifoFeeder fifo(home + "/.kelvrin/profiles.json", R"({"profiles":{"p":{}}})");
//   RunResult r = sb.Run(kelvrin, {"profile", "list"});
//   EXPECT_FALSE(Contains(r.out, "p"));
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kelvrin::testing {

class FifoFeeder {
 public:
  // Makes the FIFO at `path` (mode 0600); a failure fails the test and
  // leaves nothing waiting.
  FifoFeeder(std::string path, std::string text);
  // Lets a writer still waiting go (by opening the FIFO for reading without
  // waiting) and waits for it.
  ~FifoFeeder();
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  // True once a reader opened the FIFO.
  bool opened() const { return opened_.load(); }

 private:
  std::string path_;
  std::string text_;
  std::atomic<bool> opened_{false};
  std::thread writer_;
};

}  // namespace kelvrin::testing
