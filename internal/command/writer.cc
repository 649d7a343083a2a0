#include "internal/command/writer.h"

#include <cerrno>
#include <cstring>

namespace kelvrin::command {

Error FileWriter::Write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    int e = errno;
    std::clearerr(file_);
    return Error::Format("write %s: %s", name_, std::strerror(e));
  }
  if (std::fflush(file_) != 0) {
    int e = errno;
    std::clearerr(file_);
    return Error::Format("write %s: %s", name_, std::strerror(e));
  }
  return Error();
}

int FileWriter::fd() const { return fileno(file_); }

Writer& Stdout() {
  static FileWriter w(stdout, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FileWriter w(stderr, "/dev/stderr");
  return w;
}

}  // namespace kelvrin::command
