#include "tests/support/fifo_feeder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/base/fd.h"

namespace kelvrin::testing {

FifoFeeder::FifoFeeder(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
  if (mkfifo(path_.c_str(), 0600) != 0) {
    std::fprintf(stderr, "kelvrin test support: mkfifo %s: %s\n", path_.c_str(), std::strerror(errno));
    std::abort();
  }
  writer_ = std::thread([this] {
    // A reader that closes before the text is written makes the write fail
    // (EPIPE) instead of ending the test program: SIGPIPE is sent to this
    // thread, which holds it blocked until it ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd;
    do {
      fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    opened_ = true;
    (void)base::WriteAll(fd, text_);
    close(fd);
  });
}

FifoFeeder::~FifoFeeder() {
  // A writer still waiting in its open gets a reader, writes to it and
  // ends; one that is done is not waited for by this open.
  int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (fd >= 0) close(fd);
}

}  // namespace kelvrin::testing
