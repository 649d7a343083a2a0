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
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::command {

// Text the program writes, kept in pieces: the program's own text and the
// outside values inside it (answers of the service, records, file names,
// profiles, the release feed). Each writer renders the pieces for itself:
// where it reaches a terminal, an outside value shows with every control
// escaped, line feeds and tabs included (textfmt::Outside), so it stays on
// its line and in its column and cannot forge a line of its own; pipes,
// files, buffers and the delivered copy get the exact bytes. Nothing in
// between marks or measures a shown form, so no writer's copy can drift
// from another's.
//
//   out.Write("Token saved to " + command::Outside(path) + "\n");
class Text {
 public:
  struct Piece {
    std::string bytes;
    bool outside = false;
  };
  Text() = default;
  explicit Text(std::string_view own) { Append(own); }

  // Appends the program's own text.
  Text& Append(std::string_view own);
  // Appends an outside value.
  Text& AppendOutside(std::string_view value);
  Text& operator+=(std::string_view own) { return Append(own); }
  Text& operator+=(char own) { return Append(std::string_view(&own, 1)); }
  Text& operator+=(const Text& other);

  const std::vector<Piece>& pieces() const { return pieces_; }
  bool empty() const { return pieces_.empty(); }
  // The text as a writer that is no terminal gets it: the pieces' bytes.
  std::string Raw() const;
  // The text as `terminal` (or not) shows it.
  std::string Render(bool terminal) const;

 private:
  std::vector<Piece> pieces_;
};

// An outside value as a piece of text (see Text).
Text Outside(std::string_view value);

Text operator+(Text left, const Text& right);
Text operator+(Text left, std::string_view own);
Text operator+(std::string_view own, const Text& right);
Text operator+(Text left, char own);

// A byte sink. Write either takes every byte or returns the error.
class Writer {
 public:
  virtual ~Writer() = default;
  // The program's own text.
  virtual Error Write(std::string_view bytes) = 0;
  // Text in pieces, each rendered as this writer shows it (see Text): by
  // default the text rendered for terminal() in one Write.
  Error Write(const Text& text) { return WriteText(text); }
  // Text the program composed with its own styling (the bold headings of a
  // table): on a terminal the program's own colour sequences pass and
  // everything else is escaped as by Write. Everything else uses Write.
  virtual Error WriteStyled(std::string_view bytes) { return Write(bytes); }
  // The descriptor of the open file behind this writer, or -1 when the
  // writer is not a file of the process (a buffer, a tee).
  virtual int fd() const { return -1; }
  // Whether what is written here reaches a terminal. A writer that forwards
  // to others (the --deliver tee) is none: each of its parts renders text
  // for itself.
  virtual bool terminal() const { return false; }
  // Output whose layout depends on how outside values show (columns
  // aligned on their widths): `draw` writes it once for every final writer
  // this one reaches, laid out for that writer (its terminal()). A writer
  // that forwards to several (the tee) calls it for each in turn.
  virtual Error ForEachSink(const std::function<Error(Writer&)>& draw) { return draw(*this); }

 protected:
  virtual Error WriteText(const Text& text) { return Write(text.Render(terminal())); }
};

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
  using Writer::Write;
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
  using Writer::Write;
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
