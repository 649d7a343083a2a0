// Credential setup and status: `setup credentials`, `setup status`,
// `setup clear-credentials`, `setup set-token`, their hidden root aliases
// (`login`, `logout`, `whoami`), and the small helpers they share with the
// legacy `auth` group: credential masking, terminal line input with echo off,
// the desktop opener and the workspace-key check.
//
// A stored credential is never printed whole: every text shows it through
// maskCredential.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/cmdcore/workspace_key.h"
#include "internal/command/command.h"

namespace kelvrin::config {
struct Config;
}
namespace kelvrin::client {
class Client;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

// Where the dashboard creates and revokes Workspace API keys.
inline constexpr std::string_view kAPIKeysLocation = "Company \u2192 API Keys";

// Trimmed of white space; more than 8 bytes: the first 6, "…", the last 4;
// otherwise one "*" per byte (so "" stays "").
std::string maskCredential(std::string_view value);

// One line from the file descriptor (standard input at every call site),
// without its trailing CR/LF characters. Text ended by the end of input
// counts as a line; an error only when nothing could be read. Reads byte by
// byte, so nothing after the line is consumed.
Result<std::string> readPlainLine(int fd);
// The same with the terminal's echo switched off for the read (restored
// afterwards, also after a failed read). Not a terminal: a plain read.
Result<std::string> readSecretLine(int fd);
// True when standard input is a terminal.
bool stdinIsTerminal();
// Starts the desktop opener (xdg-open) with the URL, without waiting;
// true when the process started.
bool openBrowser(std::string_view url, const base::Environment& env);

// The world of the credential commands; tests replace parts of it. The
// defaults are standard input, stdinIsTerminal, readPlainLine,
// readSecretLine and openBrowser.
struct credentialIO {
  int stdinFd = 0;
  std::function<bool()> isTerminal;
  std::function<Result<std::string>(int)> plainLine;
  std::function<Result<std::string>(int)> secretLine;
  std::function<bool(std::string_view url, const base::Environment& env)> openURL;
};
credentialIO& credentialWorld();
// Puts the defaults back.
void resetCredentialWorld();

// The read-only management check of a Workspace API key: one GET of
// /workspaces/{id}/apps on the management tier with only the typed key
// (never the loaded configuration), no cache, never a dry run. Failures
// come back classified (classifyAPIError).
Error verifyWorkspaceKey(command::Command& cmd, const cmdcore::rootFlags& flags, std::string_view key,
                         std::string_view workspaceID);
Error verifyWorkspaceKeyWithClient(command::Command& cmd, const cmdcore::rootFlags& flags,
                                   client::Client& c, std::string_view key,
                                   std::string_view workspaceID);

// Empties every stored credential (keyring and file) and reports it.
Error nativeLogout(command::Command& cmd, const cmdcore::rootFlags& flags, config::Config& cfg);
// Clears the legacy auth header and stores the App Token (keyring only).
Error persistCredential(config::Config& cfg, std::string_view token);

// The commands. `name` lets the root build `login` from the same code.
std::unique_ptr<command::Command> newSetupCredentialsCmd(cmdcore::rootFlags& flags,
                                                         std::string_view name = "credentials");
std::unique_ptr<command::Command> newSetupStatusCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSetupClearCredentialsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSetupSetTokenCmd(cmdcore::rootFlags& flags);
// The run functions shared with the aliases and the auth group.
command::RunFunc setupStatusRunE(cmdcore::rootFlags& flags);
command::RunFunc setupClearCredentialsRunE(cmdcore::rootFlags& flags);
command::RunFunc setupSetTokenRunE(cmdcore::rootFlags& flags);

// Hidden, deprecated root aliases of setup credentials / clear-credentials /
// status.
std::unique_ptr<command::Command> newLoginCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newLogoutCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newWhoamiCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
