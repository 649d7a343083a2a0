// Text from outside (answers of the service, error bodies) shown to a
// person on a terminal: control characters become visible escapes so that
// no such text can move the cursor, clear the screen, set the title or
// write the clipboard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvrin::textfmt {

// The text with every control character written as a visible escape:
// U+0000-U+001F and U+007F as \t, \n, \r or \xNN (\x1b), U+0080-U+009F and
// the characters that reorder text (controls.cc) as \uNNNN (\u009b, \u202e),
// bytes that are not UTF-8 as \xNN. With keep_line_breaks, line feeds and
// tabs stay as they are (for free text written as lines, not table cells).
std::string EscapeControls(std::string_view text, bool keep_line_breaks = false);

// An outside value (an answer of the service, a synced record, a member
// name, a configuration value, a profile, the release feed) placed inside a
// line the program composes: a table or card cell, a group value, a list of
// field names, a quoted part of an error. `terminal` says whether the line
// goes to a terminal. There every control character of the value shows as
// an escape, line feeds and tabs included, so the value stays on its line and
// in its column and cannot forge a line of its own; the line breaks of the
// program's own text around it stay what they are. Elsewhere (pipes, files,
// buffers) the value is returned unchanged: scripts get the exact bytes.
//
// Every outside value shown inside a human-readable line goes through this
// one function: the command writers (writer.h) carry an outside value as a
// piece of its own (command::Outside) and call it as each renders text, and
// StdoutIsTerminal and StderrIsTerminal below answer for the process's
// streams.
std::string Outside(std::string_view value, bool terminal);

// Whether the process's standard output / error is a terminal (asked once).
bool StdoutIsTerminal();
bool StderrIsTerminal();

// An outside value quoted in the text of an error: errors are shown on
// standard error, so this is Outside(value, StderrIsTerminal()).
std::string OutsideInError(std::string_view value);

// The program's own colour sequences (bold on, all attributes off): the only
// escape sequences a styled write lets through to a terminal.
inline constexpr std::string_view kBoldOn = "\x1b[1m";
inline constexpr std::string_view kStyleOff = "\x1b[0m";

// The one exit to a terminal. Everything kelvrin's programs write to a
// standard stream that is a terminal passes through TerminalFilter (the
// command writers of command/writer.h, std::cout and std::cerr through
// terminal_guard.h, the MCP server's standard output), so text
// the program did not write itself (answers of the service, the release
// feed, profiles, configuration, the environment) can never move the
// cursor, clear the screen, set the title or write the clipboard, whichever
// line it is printed on.
//
// The program itself writes only line feeds and tabs as control characters;
// everything else is escaped: U+0000-U+001F as \r or \xNN (\x1b), DEL, the
// C1 controls and the characters that reorder text as \uNNNN (\u007f,
// \u009b, \u202e), bytes that are not UTF-8 as \xNN. JSON written to a
// terminal stays valid JSON with the same value: its strings never hold raw
// C0 controls or invalid UTF-8, and the rest come out as JSON escapes. The
// filter leaves its own escapes (and text EscapeControls escaped) as is.
//
// Pipes, files and the null device get the bytes unchanged: scripts read
// exactly what the service sent.

// True when the descriptor is a terminal (isatty).
bool IsTerminalFd(int fd);

// Escapes a stream written in pieces (one writer at a time). A UTF-8
// sequence cut at the end of one piece is held back and completed by the
// next, so output written in chunks shows the same as output written at once.
class TerminalFilter {
 public:
  // Appends the escaped form of `bytes` to `out`.
  void Filter(std::string_view bytes, std::string& out);
  // Appends what is held back (escaped byte by byte: it never completed)
  // and forgets it.
  void Finish(std::string& out);
  // The same for text the program styled itself: its own colour sequences
  // (kBoldOn, kStyleOff) pass as they are, everything else, an escape
  // character of an outside value included, is escaped as by Filter.
  void FilterStyled(std::string_view bytes, std::string& out);

 private:
  void FilterWhole(std::string_view bytes, std::string& out);
  char held_[4] = {};
  size_t held_n_ = 0;
};

}  // namespace kelvrin::textfmt
