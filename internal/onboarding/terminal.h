// Terminal input of kelvrin-onboard: typed approval lines (echo on) and the
// management key (echo off). Both read byte by byte, so nothing past the
// line is consumed.
#pragma once

#include <signal.h>

#include <string>

#include "internal/base/error.h"

namespace kelvrin::onboarding {

inline constexpr size_t kMaxTerminalLine = 1024;

// True when the descriptor is a terminal (its attributes can be read).
bool terminalInput(int fd);

// One line without its line feed; carriage returns are dropped. Fails with
// "terminal input failed" at the end of input or on a read error, and with
// "terminal input exceeded limit" once more than 1024 bytes are held.
// While a PromptInterrupts lives, a signal it catches ends the read (before
// or during it) with "terminal input interrupted".
Result<std::string> readTerminalLine(int fd);

// readTerminalLine with echo switched off for the read; the terminal's
// attributes are restored whatever happens, an interrupted read included.
Result<std::string> readPrivateLine(int fd);

// A prompt that Ctrl-C, Ctrl-\, a kill or a closed terminal (SIGINT,
// SIGQUIT, SIGTERM, SIGHUP: one rule for all) ends by returning, not by
// ending the process where it stands: while one lives, those signals are
// caught and end the line being read, so that the caller goes back through
// what it must undo (the terminal's echo, the setup lock) and the program
// then ends by the signal (EndByPromptInterrupt). Made
// before the prompt is written, so that a signal sent once the prompt
// shows is caught; a signal the process ignores stays ignored. Outside of
// one, the signals act as they did before it.
class PromptInterrupts {
 public:
  PromptInterrupts();
  ~PromptInterrupts();
  PromptInterrupts(const PromptInterrupts&) = delete;
  PromptInterrupts& operator=(const PromptInterrupts&) = delete;
  // How many signals one catches.
  static constexpr int kSignals = 4;

 private:
  struct sigaction saved_[kSignals] = {};
  bool caught_[kSignals] = {};
};

// The first signal a PromptInterrupts caught in this process, or 0. Once
// set it stays set: the program is on its way out.
int PromptInterrupt();

// Ends the program by the signal a PromptInterrupts caught, as it would
// have ended at the prompt (for the shell that ran it), but without a core
// dump, which SIGQUIT's default writes: this process held the key. Returns
// only when no signal was caught.
void EndByPromptInterrupt();

}  // namespace kelvrin::onboarding
