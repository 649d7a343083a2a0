// What a program tells while it waits for another run that is changing a
// file it needs: the file's lock is held, or the file is marked while it is
// written in place (cliutil's LockWait and ReadWait call it).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvrin::textfmt {

// Writes "waiting for another <program> that is changing <path> (Ctrl-C to
// stop)" as a line on standard error, the path quoted as outside text in an
// error is (OutsideInError).
std::function<void()> WaitingNotice(std::string_view program, const std::string& path);

}  // namespace kelvrin::textfmt
