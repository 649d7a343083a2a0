// The hidden verbs of the program entry and the background check of a
// managed installation that one of them runs: started as a detached child
// after a command when a check is due (managed.h), it finishes an activation
// left unfinished, fetches the signed manifest and stages and activates a
// newer release.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"

namespace kelvrin::selfupdate {

// Hidden verbs: nothing when `args` were none of them; otherwise the verb has
// run, with its error. Only the removal of the default data fails (naming
// what it left); the others end without an error whatever happened.
std::optional<Error> RunAutoUpdateHelper(const std::vector<std::string>& args, const base::Environment& env);

// Starts the background check as a detached child when one is due.
void runAutoUpdate(const base::Environment& env);
// Starts a detached process with standard streams on the null device and
// the given environment.
using StartHelperFunc = std::function<Error(const std::string& exe, const std::vector<std::string>& args,
                                            const base::Environment& env)>;
extern StartHelperFunc startAutoUpdateHelper;
Error defaultStartAutoUpdateHelper(const std::string& exe, const std::vector<std::string>& args,
                                   const base::Environment& env);

// The background run (hidden verb __kelvrin_check_update).
void runAutoUpdateNow(const base::Environment& env);
// Run by the background run once it found a check due, just before it
// takes the lock (a test build stops the run there; nothing in a real
// one).
extern std::function<void()> beforeAutoUpdateLock;

}  // namespace kelvrin::selfupdate
