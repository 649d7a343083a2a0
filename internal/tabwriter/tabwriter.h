// An elastic tab-stop writer: text whose cells are separated by tabs comes
// out with every column as wide as its widest cell in the block of adjacent
// lines that share that column.
//
// Layout rules:
//  - A cell is text ended by a tab ('\t' or '\v'); the text after the last
//    tab of a line is the line's last cell and never belongs to a column, so
//    it is written without fill.
//  - A column block is a run of consecutive lines that all have a
//    tab-terminated cell in that column. Its width is the largest cell width
//    plus `padding`, and at least `min_width` (which includes the padding).
//  - Width is counted in the columns the text takes on a terminal
//    (utf8::DisplayWidth): wide characters two, combining marks none, and a
//    style sequence (the bold of a heading) none.
//  - A line without any tab, or a form feed ('\f'), ends every open block.
//  - Text after the last line feed is written at Flush without a line feed.
//
// The table layout of kelvrin is the default Options: min_width 2,
// tab_width 4, padding 2, blanks as fill, cells left-aligned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::tabwriter {

struct Options {
  int min_width = 2;
  // Width of a tab stop; used only when pad_char is '\t'.
  int tab_width = 4;
  int padding = 2;
  char pad_char = ' ';
  // Fill before the text instead of after it.
  bool align_right = false;
  // Columns whose cells are all empty and ended by '\v' get no width.
  bool discard_empty_columns = false;
};

// Where the formatted bytes go.
using Sink = std::function<Error(std::string_view)>;

class Writer {
 public:
  explicit Writer(Sink sink, Options options = {});

  // Buffers text; nothing reaches the sink before Flush.
  void Write(std::string_view text);
  // Formats everything written so far, hands it to the sink and returns the
  // sink's error. The writer can be used again afterwards.
  Error Flush();

 private:
  struct Cell {
    size_t start = 0;  // offset in buf_
    size_t size = 0;   // bytes
    int width = 0;     // characters
    bool hard_tab = false;  // ended by '\t' (never discarded)
  };
  void TerminateCell(bool hard_tab);
  void FormatPending();
  void Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);
  void WritePadding(int text_width, int cell_width);

  Sink sink_;
  Options options_;
  std::string buf_;                     // cell texts of the pending lines
  size_t cell_start_ = 0;               // start of the open cell in buf_
  std::vector<std::vector<Cell>> lines_;  // the last one is the open line
  std::vector<int> widths_;             // widths of the columns being laid out
  std::string out_;                     // formatted, not yet handed to the sink
};

// Formats a whole text at once.
std::string Format(std::string_view text, Options options = {});

}  // namespace kelvrin::tabwriter
