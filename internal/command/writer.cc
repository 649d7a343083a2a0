/*
 * Text is a list of pieces, each marked as own bytes or outside values. Adjacent own pieces merge,
 * while outside pieces stay separate so that Render can pass them through textfmt::Outside when
 * writing to a terminal. FileWriter writes to a stdio stream and flushes after each Write. For a
 * terminal it sends bytes through filter_ under mu_, in 64 KiB slices. Its destructor writes
 * whatever the filter still holds. Stdout and Stderr are function-local statics shared by all
 * callers.
 */
#include "internal/command/writer.h"

#include <cerrno>
#include <cstring>

namespace kelvrin::command {

namespace {
// Terminal output is escaped in slices of this size, so a large document
// never needs a second copy of itself.
constexpr size_t kSlice = 64 * 1024;
}  // namespace

Text& Text::Append(std::string_view own) {
  if (own.empty()) return *this;
  // Consecutive own bytes merge into the last own piece, so pieces alternate only where an outside
  // value sits.
  if (!pieces_.empty() && !pieces_.back().outside) {
    pieces_.back().bytes.append(own);
  } else {
    pieces_.push_back(Piece{std::string(own), false});
  }
  return *this;
}

Text& Text::AppendOutside(std::string_view value) {
  // Outside values always get their own piece, even next to another outside piece, so each keeps
  // its boundary for escaping.
  if (!value.empty()) pieces_.push_back(Piece{std::string(value), true});
  return *this;
}

// Pieces are re-added through Append and AppendOutside, so the merging rules hold across the join.
Text& Text::operator+=(const Text& other) {
  for (const Piece& p : other.pieces_) {
    if (p.outside) {
      AppendOutside(p.bytes);
    } else {
      Append(p.bytes);
    }
  }
  return *this;
}

std::string Text::Raw() const { return Render(false); }

std::string Text::Render(bool terminal) const {
  std::string out;
  for (const Piece& p : pieces_) {
    // Without a terminal, outside bytes are copied as they are.
    if (p.outside && terminal) {
      out += textfmt::Outside(p.bytes, true);
    } else {
      out += p.bytes;
    }
  }
  return out;
}

Text Outside(std::string_view value) { return std::move(Text().AppendOutside(value)); }

Text operator+(Text left, const Text& right) { return std::move(left += right); }
Text operator+(Text left, std::string_view own) { return std::move(left.Append(own)); }
Text operator+(std::string_view own, const Text& right) { return std::move(Text(own) += right); }
Text operator+(Text left, char own) { return std::move(left += own); }

FileWriter::~FileWriter() {
  // A character cut at the very end of the output never completed.
  std::string held;
  filter_.Finish(held);
  if (!held.empty()) {
    (void)Put(held);
    (void)Flush();
  }
}

Error FileWriter::Put(std::string_view bytes) {
  // errno is saved before clearerr so that the message reports this failure; clearing resets the
  // stream's error indicator for later writes.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    int e = errno;
    std::clearerr(file_);
    return Error::Format("write %s: %s", name_, std::strerror(e));
  }
  return Error();
}

Error FileWriter::Flush() {
  if (std::fflush(file_) != 0) {
    int e = errno;
    std::clearerr(file_);
    return Error::Format("write %s: %s", name_, std::strerror(e));
  }
  return Error();
}

Error FileWriter::Write(std::string_view bytes) {
  // Non-terminal output skips the filter and the lock.
  if (!terminal_) {
    if (Error e = Put(bytes)) return e;
    return Flush();
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string escaped;
  // Each slice goes through the same filter_, which can hold a partly received character across
  // slice boundaries.
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    escaped.clear();
    filter_.Filter(bytes.substr(off, kSlice), escaped);
    if (Error e = Put(escaped)) return e;
  }
  return Flush();
}

Error FileWriter::WriteStyled(std::string_view bytes) {
  if (!terminal_) return Write(bytes);
  std::lock_guard<std::mutex> lock(mu_);
  std::string escaped;
  // Styled output is filtered in one call, not sliced.
  filter_.FilterStyled(bytes, escaped);
  if (Error e = Put(escaped)) return e;
  return Flush();
}

int FileWriter::fd() const { return fileno(file_); }

Writer& Stdout() {
  // The name appears only in write error messages.
  static FileWriter w(stdout, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FileWriter w(stderr, "/dev/stderr");
  return w;
}

}  // namespace kelvrin::command
