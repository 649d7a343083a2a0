// Where a command writes: an abstract byte sink that can say whether it is an
// open file of the process (so the output layer can ask "is this a
// terminal?") and that the output layer can replace with a tee or a buffer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::command {

// A byte sink. Write either takes every byte or returns the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // The descriptor of the open file behind this writer, or -1 when the
  // writer is not a file of the process (a buffer, a tee).
  virtual int fd() const { return -1; }
};

// A stdio stream of the process (not owned). Every Write is flushed, so
// output keeps its order with anything else written through stdio, and a
// full disk or a closed pipe surfaces as the error of that Write.
class FileWriter : public Writer {
 public:
  FileWriter(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
  Error Write(std::string_view bytes) override;
  int fd() const override;

 private:
  std::FILE* file_;
  std::string name_;
};

// Collects everything written; never a terminal.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    buf_.append(bytes);
    return Error();
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// The process's standard output and standard error.
Writer& Stdout();
Writer& Stderr();

}  // namespace kelvrin::command
