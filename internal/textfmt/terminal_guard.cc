/*
 * Puts the terminal filter in front of std::cout and std::cerr. StandardStreamsGuard swaps in a
 * TerminalStreambuf for each stream that is a terminal. Each write is escaped under a lock and
 * passed on to the stream's original buffer. The guard's destructor flushes the stream, restores
 * the original buffer and deletes its own, whose destructor writes out any UTF-8 sequence still
 * held back.
 */
#include "internal/textfmt/terminal_guard.h"

#include <unistd.h>

#include <iostream>

namespace kelvrin::textfmt {

TerminalStreambuf::~TerminalStreambuf() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
  filter_.Finish(buf_);
  if (!buf_.empty()) target_->sputn(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  target_->pubsync();
}

TerminalStreambuf::int_type TerminalStreambuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize TerminalStreambuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
  filter_.Filter(std::string_view(s, static_cast<size_t>(n)), buf_);
  auto size = static_cast<std::streamsize>(buf_.size());
  if (size > 0 && target_->sputn(buf_.data(), size) != size) return 0;
  return n;
}

int TerminalStreambuf::sync() { return target_->pubsync(); }

StandardStreamsGuard::StandardStreamsGuard() {
  if (IsTerminalFd(STDOUT_FILENO)) {
    out_ = new TerminalStreambuf(std::cout.rdbuf());
    std::cout.rdbuf(out_);
  }
  if (IsTerminalFd(STDERR_FILENO)) {
    err_ = new TerminalStreambuf(std::cerr.rdbuf());
    std::cerr.rdbuf(err_);
  }
}

StandardStreamsGuard::~StandardStreamsGuard() {
  if (out_ != nullptr) {
    std::cout.flush();
    // The original buffer goes back before the filter buffer is deleted, so the stream never
    // points at a freed buffer.
    std::cout.rdbuf(out_->target());
    delete out_;
  }
  if (err_ != nullptr) {
    std::cerr.flush();
    std::cerr.rdbuf(err_->target());
    delete err_;
  }
}

}  // namespace kelvrin::textfmt
