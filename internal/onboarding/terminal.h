// Terminal input of kelvrin-onboard: typed approval lines (echo on) and the
// management key (echo off). Both read byte by byte, so nothing past the
// line is consumed.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvrin::onboarding {

inline constexpr size_t kMaxTerminalLine = 1024;

// True when the descriptor is a terminal (its attributes can be read).
bool terminalInput(int fd);

// One line without its line feed; carriage returns are dropped. Fails with
// "terminal input failed" at the end of input or on a read error, and with
// "terminal input exceeded limit" once more than 1024 bytes are held.
Result<std::string> readTerminalLine(int fd);

// readTerminalLine with echo switched off for the read; the terminal's
// attributes are restored whatever happens.
Result<std::string> readPrivateLine(int fd);

}  // namespace kelvrin::onboarding
