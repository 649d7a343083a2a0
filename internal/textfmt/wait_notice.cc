/*
 * Builds the waiting message once, when the notice is made, so each call of the returned function
 * only writes and flushes that same text.
 */
#include "internal/textfmt/wait_notice.h"

#include <iostream>

#include "internal/textfmt/controls.h"

namespace kelvrin::textfmt {

std::function<void()> WaitingNotice(std::string_view program, const std::string& path) {
  return [line = "waiting for another " + std::string(program) + " that is changing " + OutsideInError(path) +
                 " (Ctrl-C to stop)\n"] {
    std::cerr << line;
    std::cerr.flush();
  };
}

}  // namespace kelvrin::textfmt
