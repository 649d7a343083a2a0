/*
 * Splits written text into cells at tab, vertical tab, line feed and form feed, keeping the cell
 * bytes in buf_ and each cell's offset, length and display width in lines_. When no open column
 * block can grow any further, FormatPending lays out what is complete, and Flush lays out the rest
 * and hands out_ to the sink. Format handles one column per recursion depth and pushes each
 * block's width onto widths_. WriteLines then emits the cells with fill taken from widths_.
 */
#include "internal/tabwriter/tabwriter.h"

#include <utility>

#include "internal/base/utf8.h"

namespace kelvrin::tabwriter {

// The open line must exist from the start because TerminateCell appends to lines_.back().
Writer::Writer(Sink sink, Options options) : sink_(std::move(sink)), options_(options) {
  lines_.emplace_back();
}

void Writer::TerminateCell(bool hard_tab) {
  Cell cell;
  cell.hard_tab = hard_tab;
  cell.start = cell_start_;
  cell.size = buf_.size() - cell_start_;
  cell.width = static_cast<int>(
      utf8::DisplayWidth(std::string_view(buf_).substr(cell.start, cell.size)));
  lines_.back().push_back(cell);
  cell_start_ = buf_.size();
}

void Writer::Write(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\t' && c != '\v' && c != '\n' && c != '\f') continue;
    buf_.append(text.substr(start, i - start));
    start = i + 1;
    // A line feed also ends a cell, so "a\tb\n" holds two cells; a line's last cell is told apart
    // by its index, not by its terminator.
    TerminateCell(c == '\t');
    if (c == '\t' || c == '\v') continue;
    size_t cells = lines_.back().size();
    lines_.emplace_back();
    // A line with a single cell (no tab) or a form feed closes every column
    // block, so what came before can be laid out now.
    if (c == '\f' || cells == 1) FormatPending();
  }
  // Text after the last separator stays as the open cell, so one cell may span several Write
  // calls.
  buf_.append(text.substr(start));
}

void Writer::FormatPending() {
  Format(0, lines_.size());
  // The open cell's bytes, from cell_start_ on, stay in buf_ and move to offset 0, matching the
  // reset cell_start_.
  buf_.erase(0, cell_start_);
  cell_start_ = 0;
  lines_.clear();
  lines_.emplace_back();
}

Error Writer::Flush() {
  if (buf_.size() > cell_start_) TerminateCell(false);
  Format(0, lines_.size());
  buf_.clear();
  cell_start_ = 0;
  lines_.clear();
  lines_.emplace_back();
  std::string out;
  // out_ is emptied before the sink runs, so a failing sink is not handed the same text again on
  // the next Flush.
  out.swap(out_);
  if (out.empty()) return Error();
  return sink_(out);
}

// widths_.size() is the column this call lays out; deeper calls handle later columns within one
// block.
void Writer::Format(size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines_[cur].size()) continue;
    // A cell exists in this column: lines before it are done.
    WriteLines(line0, cur);
    line0 = cur;
    int width = options_.min_width;
    bool discardable = true;
    for (; cur < line1; cur++) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      // Example: cells "NAME", "alpha" and "b" with padding 2 give 6, 7 and 3, so with min_width 2
      // the column is 7 wide.
      if (c.width + options_.padding > width) width = c.width + options_.padding;
      if (c.width > 0 || c.hard_tab) discardable = false;
    }
    if (discardable && options_.discard_empty_columns) width = 0;
    widths_.push_back(width);
    Format(line0, cur);
    widths_.pop_back();
    line0 = cur;
    // `cur` has no cell in this column, so the loop may step past it.
  }
  WriteLines(line0, line1);
}

void Writer::WritePadding(int text_width, int cell_width) {
  if (options_.pad_char == '\t') {
    if (options_.tab_width <= 0) return;
    int tw = options_.tab_width;
    // Example with tab_width 8: a width of 9 rounds up to 16, and text of width 1 then needs 15
    // columns, which is 2 tabs.
    cell_width = (cell_width + tw - 1) / tw * tw;
    int n = cell_width - text_width;
    if (n > 0) out_.append(static_cast<size_t>((n + tw - 1) / tw), '\t');
    return;
  }
  if (cell_width > text_width) {
    out_.append(static_cast<size_t>(cell_width - text_width), options_.pad_char);
  }
}

void Writer::WriteLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      bool in_column = j < widths_.size();
      // An empty cell writes only its fill, with nothing to align.
      if (c.size == 0) {
        if (in_column) WritePadding(c.width, widths_[j]);
        continue;
      }
      if (options_.align_right && in_column) WritePadding(c.width, widths_[j]);
      out_.append(buf_, c.start, c.size);
      if (!options_.align_right && in_column) WritePadding(c.width, widths_[j]);
    }
    // The open (last) line has no line feed yet.
    if (i + 1 < lines_.size()) out_.push_back('\n');
  }
}

std::string Format(std::string_view text, Options options) {
  std::string out;
  // This sink always returns an empty Error, so Flush's result carries nothing here.
  Writer w(
      [&out](std::string_view b) {
        out.append(b);
        return Error();
      },
      options);
  w.Write(text);
  w.Flush();
  return out;
}

}  // namespace kelvrin::tabwriter
