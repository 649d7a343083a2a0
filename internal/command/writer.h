// Where a command writes: an abstract byte sink that can say whether it is an
// open file of the process (so the output layer can ask "is this a
// terminal?") and that the output layer can replace with a tee or a buffer.
//
// The process's standard output and error are the one exit of human text:
// where such a stream is a terminal, every Write passes through
// textfmt::TerminalFilter, so no control character of text the program did
// not write reaches the terminal, whichever command or line printed it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::command {

// A byte sink. Write either takes every byte or returns the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Text the program composed with its own styling (the bold headings of a
  // table): on a terminal the program's own colour sequences pass and
  // everything else is escaped as by Write. Everything else uses Write.
  virtual Error WriteStyled(std::string_view bytes) { return Write(bytes); }
  // The descriptor of the open file behind this writer, or -1 when the
  // writer is not a file of the process (a buffer, a tee).
  virtual int fd() const { return -1; }
  // Whether what is written here reaches a terminal (some part of it, for
  // a writer that forwards to others). Decides how outside values inside a
  // line are shown: see Outside below.
  virtual bool terminal() const { return false; }
  // An outside value as it goes inside a line written here (see Outside
  // below). A writer that forwards to a terminal and to a file at once (the
  // --deliver tee) gives a form that its Write shows escaped on the
  // terminal and exact in the file.
  virtual std::string OutsideValue(std::string_view value) const { return textfmt::Outside(value, terminal()); }
};

// An outside value placed inside a line written to `w`: escaped, line feeds
// and tabs included, where `w` reaches a terminal, the exact bytes elsewhere
// (textfmt::Outside).
inline std::string Outside(const Writer& w, std::string_view value) { return w.OutsideValue(value); }

// A stdio stream of the process (not owned). Every Write is flushed, so
// output keeps its order with anything else written through stdio, and a
// full disk or a closed pipe surfaces as the error of that Write. On a
// terminal, Write escapes control characters (see above); pipes and files
// get the bytes unchanged.
class FileWriter : public Writer {
 public:
  // Whether the stream is a terminal is asked once, here.
  FileWriter(std::FILE* file, std::string name)
      : file_(file), name_(std::move(name)), terminal_(textfmt::IsTerminalFd(fileno(file))) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  Error Write(std::string_view bytes) override;
  Error WriteStyled(std::string_view bytes) override;
  int fd() const override;
  bool terminal() const override { return terminal_; }

 private:
  Error Put(std::string_view bytes);
  Error Flush();
  std::FILE* file_;
  std::string name_;
  bool terminal_;
  std::mutex mu_;  // threads (the sync workers) share the process's streams
  textfmt::TerminalFilter filter_;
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
