// Helpers of the credential commands: masking, terminal input, the desktop
// opener, the workspace-key check, logout and token storage.
#include "internal/setup/credentials.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/base/spawn.h"
#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/textfmt/textfmt.h"


namespace kelvrin::setup {

namespace {

// A line longer than this is not a credential or an answer.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

std::string maskCredential(std::string_view value) {
  std::string_view v = strings::TrimSpace(value);
  if (v.size() <= 8) return std::string(v.size(), '*');
  return std::string(v.substr(0, 6)) + "\u2026" + std::string(v.substr(v.size() - 4));
}

Result<std::string> readPlainLine(int fd) {
  std::string line;
  bool any = false;
  // One byte at a time, not base::ReadAll's pieces: the read stops at the
  // line feed and leaves what follows (the answer to a later prompt, on a
  // pipe) for the next reader.
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err(std::string("read: ") + base::ErrnoText(errno));
      if (!any) return err;
      break;
    }
    if (n == 0) {
      if (!any) return Error("EOF");
      break;
    }
    any = true;
    line.push_back(c);
    if (c == '\n') break;
    if (line.size() > kMaxLine) return Error("line too long");
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

Result<std::string> readSecretLine(int fd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return readPlainLine(fd);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return readPlainLine(fd);
  Result<std::string> line = readPlainLine(fd);
  tcsetattr(fd, TCSANOW, &saved);
  return line;
}

bool stdinIsTerminal() {
  struct termios t;
  return tcgetattr(0, &t) == 0;
}

bool openBrowser(std::string_view url, const base::Environment& env) {
  std::string u(url);
  // The opener must not read the prompt's input or write into our output.
  base::ChildFiles files(base::ChildFiles::kNull, base::ChildFiles::kNull, base::ChildFiles::kNull);
  if (files.error() != 0) return false;
  char* argv[] = {const_cast<char*>("xdg-open"), u.data(), nullptr};
  // The desktop's variables (DISPLAY and the like) reach the opener.
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", files.actions(), nullptr, argv, envp.data());
  return rc == 0;
}

namespace {
credentialIO defaultWorld() {
  credentialIO io;
  io.stdinFd = 0;
  io.isTerminal = stdinIsTerminal;
  io.plainLine = readPlainLine;
  io.secretLine = readSecretLine;
  io.openURL = openBrowser;
  return io;
}
}  // namespace

credentialIO& credentialWorld() {
  static credentialIO io = defaultWorld();
  return io;
}

void resetCredentialWorld() { credentialWorld() = defaultWorld(); }

Error verifyWorkspaceKey(command::Command& cmd, const cmdcore::rootFlags& flags, std::string_view key,
                         std::string_view workspaceID) {
  // Only the typed key and the public base: nothing of the loaded
  // configuration (its headers, its base URL) takes part.
  auto cfg = std::make_shared<config::Config>();
  cfg->BaseURL = std::string(config::kPublicAPIBaseURL);
  cfg->KelvrinAPIKey = std::string(key);
  client::Client c = client::New(cfg, flags.env, flags.timeout, flags.rateLimit);
  client::Client mgmt = c.WithTier("management");
  return verifyWorkspaceKeyWithClient(cmd, flags, mgmt, key, workspaceID);
}

Error verifyWorkspaceKeyWithClient(command::Command&, const cmdcore::rootFlags&, client::Client& c,
                                   std::string_view key, std::string_view workspaceID) {
  c.NoCache = true;
  c.DryRun = false;
  std::string path = "/workspaces/" + textfmt::PathEscape(workspaceID) + "/apps";
  cliutil::RunContext run;  // Ctrl-C ends the check
  client::Response r =
      c.Do(run.ctx(),
           {.path = path, .headers = {{"X-Api-Key", std::string(key)}}, .use_cached = false});
  if (r.ok()) return Error();
  // Classified without the root options: a failed check must never turn
  // into a no-op (--idempotent on a 409) that would count as verified.
  Error err = cmdcore::classifyAPIError(r.err, nullptr);
  return err ? err : r.err;
}

Error nativeLogout(command::Command& cmd, const cmdcore::rootFlags& flags, config::Config& cfg) {
  if (Error err = cfg.ClearTokens()) return cmdcore::configErr(Error::Wrap("clearing tokens", err));
  std::string noted;
  for (const char* name : {"KELVRIN_APP_TOKEN", "KELVRIN_API_KEY", "KELVRIN_S2S_TOKEN"}) {
    if (!flags.env.Get(name).empty()) {
      noted = name;
      break;
    }
  }
  if (flags.asJSON) {
    nlohmann::json out = {{"cleared", true}, {"method", "native"}};
    if (!noted.empty()) out["note"] = noted + " env var is still set";
    return flags.printJSON(cmd, out);
  }
  command::Writer& w = cmd.OutOrStdout();
  if (!noted.empty()) return w.Write("Config cleared. Note: " + noted + " env var is still set.\n");
  if (!flags.quiet) return w.Write("Credentials cleared.\n");
  return Error();
}

Error persistCredential(config::Config& cfg, std::string_view token) {
  cfg.AuthHeaderVal.clear();
  return cfg.SaveCredential(token);
}

}  // namespace kelvrin::setup
