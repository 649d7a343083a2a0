// The text of an error as a line on standard error shows it: kelvrin's
// "Error: " line, kelvrin-onboard's "Onboarding: " line, kelvrin-mcp's
// "MCP server error: " line and the warnings that quote an error.
//
// An error's message may quote text the program did not write (a URL of the
// release feed, an answer of the service, a file name). On a terminal every
// line feed and tab of the message shows as an escape like every other
// control character, so no quoted text can start a line of its own; only
// the line breaks the program wrote itself (a hint under the message, a
// usage line), marked by composing the message with ErrorMessage, stay line
// breaks. Pipes and files get the message as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::textfmt {

// Composes an error message from the program's own text, quoted outside
// text and the message of the error it wraps, in order:
//
//   ErrorMessage().Cause(err).Own("\nhint: resource not found").Build()
//   ErrorMessage().Own("hash is required\nUsage: kelvrin gdpr download-file <hash>").Build()
//
// The message is the pieces joined; the cause stays in the error's chain
// (Is and As see it).
class ErrorMessage {
 public:
  // The program's own text: its line feeds and tabs are lines and columns
  // of the program's own.
  ErrorMessage& Own(std::string_view text);
  // Text from outside, shown on a terminal with every control escaped.
  ErrorMessage& Quoted(std::string_view text);
  // The message of the wrapped error, shown as ErrorText shows that error
  // (at most one cause).
  ErrorMessage& Cause(const Error& cause);
  Error Build() const;

 private:
  std::string message_;
  std::vector<size_t> own_breaks_;  // offsets of the program's own line feeds and tabs
  size_t cause_at_ = std::string::npos;
  Error cause_;
};

// The message of `err` as an error line shows it: where the line goes to a
// terminal, every control character escaped (EscapeControls, line feeds and
// tabs included) but the line breaks of the program's own text; elsewhere
// the message unchanged.
std::string ErrorText(const Error& err, bool terminal);

}  // namespace kelvrin::textfmt
