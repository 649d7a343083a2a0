#include "internal/mcp/cmdmirror/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <vector>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/base/errno_text.h"
#include "internal/base/spawn.h"
#include "internal/base/strings.h"
#include "internal/textfmt/textfmt.h"


namespace kelvrin::mcp::cmdmirror {

using namespace ::kelvrin::strings;

using nlohmann::json;

bool isReservedArgName(std::string_view name) {
  static const std::set<std::string_view> reserved = {"args",    "base-url", "client", "config",
                                                      "deliver", "profile",  "token"};
  if (reserved.count(name)) return true;
  size_t eq = name.find('=');
  return eq != std::string_view::npos && reserved.count(name.substr(0, eq));
}

std::vector<std::string> siblingCLICandidates(std::string_view os, std::string_view exe) {
  std::string dir(exe);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  std::string base = dir == "/" ? "/kelvrin" : dir + "/kelvrin";
  if (os == "windows") return {base + ".exe", base};
  return {base};
}

Result<std::string> SiblingCLIPath(const base::Environment& env) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    char resolved[PATH_MAX];
    std::string exe = ::realpath(buf, resolved) ? resolved : buf;
    for (const std::string& c : siblingCLICandidates("linux", exe)) {
      struct stat st;
      if (::stat(c.c_str(), &st) == 0) return c;
    }
  }
  std::string named = env.Get("KELVRIN_CLI_PATH");
  if (!named.empty()) return named;
  std::string path = env.Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::filesystem::path dir(colon > start ? path.substr(start, colon - start) : std::string("."));
    std::string candidate = (dir / "kelvrin").string();
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = colon + 1;
  }
  return Error("exec: \"kelvrin\": executable file not found in $PATH");
}

std::vector<std::string> cliArgsFromMCP(const json& arguments) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  // nlohmann keeps object keys in byte order already.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& name = it.key();
    if (isReservedArgName(name)) continue;
    const json& v = it.value();
    std::string flag = "--" + name;
    if (v.is_boolean()) {
      if (v.get<bool>()) out.push_back(flag);
    } else if (auto number = textfmt::PlainNumber(v)) {
      // A number no double holds goes on with its own digits.
      out.push_back(flag);
      out.push_back(std::move(*number));
    } else if (v.is_string()) {
      if (v.get_ref<const std::string&>().empty()) continue;
      out.push_back(flag);
      out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      if (v.empty()) continue;
      std::string joined;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) joined += ',';
        joined += textfmt::Generic(v[i]);
      }
      out.push_back(flag);
      out.push_back(std::move(joined));
    } else if (v.is_object()) {
      out.push_back(flag);
      out.push_back(textfmt::Generic(v));
    }
  }
  return out;
}

std::vector<std::string> cliArgsForCommand(const json& arguments,
                                           const std::vector<std::string>& path) {
  std::vector<std::string> out = cliArgsFromMCP(arguments);
  bool takesToken = path.size() == 2 && path[0] == "iframe" &&
                    (path[1] == "generate-url" || path[1] == "generate-html");
  if (takesToken && arguments.is_object()) {
    auto t = arguments.find("token");
    if (t != arguments.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      out.push_back("--token");
      out.push_back(t->get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> SplitShellArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool single = false, dbl = false, escape = false;
  for (char c : text) {
    if (escape) {
      cur += c;
      escape = false;
    } else if (c == '\\' && !single) {
      escape = true;
    } else if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if ((c == ' ' || c == '\t') && !single && !dbl) {
      if (!cur.empty()) {
        words.push_back(std::move(cur));
        cur.clear();
      }
    } else {
      cur += c;
    }
  }
  if (escape) cur += '\\';
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

namespace {

// The process groups of the runs in progress. A group is listed in the same
// step as its leader is started (under the lock), until just before the
// leader is reaped, so its id is never reused while listed and a stop never
// misses one.
std::mutex& GroupsMu() {
  static std::mutex mu;
  return mu;
}
// Set by KillRunningCommands (under the lock): a child started after it
// is killed at once.
bool& Stopped() {
  static bool stopped = false;
  return stopped;
}
std::set<pid_t>& Groups() {
  static std::set<pid_t> groups;
  return groups;
}

// One captured stream: the first `cap` bytes, and how many came in all.
struct Capture {
  std::string kept;
  std::size_t total = 0;

  void Append(const char* data, std::size_t n, std::size_t cap) {
    total += n;
    if (kept.size() < cap) kept.append(data, std::min(n, cap - kept.size()));
  }
  bool Cut() const { return total > kept.size(); }
  std::string Note() const {
    return "\n[output cut: kept the first " + std::to_string(kept.size()) + " of " +
           std::to_string(total) + " bytes]";
  }
};

// Starts `program` in a process group of its own, led by the child, so
// that the child and whatever it starts can be ended together; the group is
// listed until it is reaped. 0, or the errno of a failed start.
int spawnInGroup(const std::string& program, const std::vector<std::string>& args, const base::Environment& env,
                 const base::ChildFiles& files, pid_t& pid) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::lock_guard<std::mutex> lock(GroupsMu());
  const int rc = base::SpawnInOwnGroup(program.c_str(), argv, env, files, &pid);
  if (rc == 0) {
    Groups().insert(pid);
    // The group exists once the start has returned.
    if (Stopped()) ::kill(-pid, SIGKILL);
  }
  return rc;
}

// What a run printed, and whether it was killed (at a cancellation or
// past its time limit).
struct RunOutput {
  Capture out, err;
  bool killed = false, timedOut = false;
};

// Reads both output streams until they end. A cancelled call or the time
// limit kills the group, which ends them.
RunOutput readOutput(const cliutil::Context& ctx, pid_t pid, int outfd, int errfd, const RunLimits& limits) {
  RunOutput r;
  Capture& out = r.out;
  Capture& err = r.err;
  bool& killed = r.killed;
  bool& timedOut = r.timedOut;
  auto started = std::chrono::steady_clock::now();
  bool limited = limits.time_limit.count() > 0;
  auto deadline = started + limits.time_limit;
  // The group is signalled only while its leader is unreaped, so the group
  // id cannot have been taken by anything else.
  auto killGroup = [&] {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  };
  pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (!killed && ctx.Done()) {
      killGroup();
      killed = true;
    }
    if (!killed && limited && std::chrono::steady_clock::now() >= deadline) {
      killGroup();
      killed = timedOut = true;
    }
    // A bounded wait, so that a cancelled call or the time limit is noticed
    // while the child is silent.
    int pr = ::poll(fds, 2, 100);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).Append(buf, static_cast<size_t>(n), limits.max_output);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return r;
}

// Waits for the child without reaping it, ends what is left of its group,
// then reaps it: its wait status.
int reapGroup(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(GroupsMu());
    Groups().erase(pid);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The error of a run that did not succeed: how it ended and what it said.
Error runFailure(const cliutil::Context& ctx, const std::string& program, const RunOutput& r, int status,
                 const RunLimits& limits) {
  const Capture& out = r.out;
  const Capture& err = r.err;
  const bool killed = r.killed, timedOut = r.timedOut;
  std::string runErr;
  if (timedOut) {
    runErr = "stopped after its time limit of " + textfmt::FormatDuration(limits.time_limit) +
             " (KELVRIN_MCP_RUN_TIMEOUT or -run-timeout changes it)";
  } else if (killed) {
    runErr = ctx.Err() ? ctx.Err().message() : "cancelled";
  } else if (WIFEXITED(status)) {
    runErr = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    runErr = "signal: " + SignalName(WTERMSIG(status));
  } else {
    runErr = "wait: unexpected status";
  }
  std::string text = "cli " + program + ": " + runErr;
  std::string_view trimmedErr = TrimSpace(err.kept);
  std::string_view trimmedOut = TrimSpace(out.kept);
  // What a command printed before its time ran out is its answer so far.
  if (!trimmedErr.empty() && !(timedOut && !trimmedOut.empty())) {
    text += " (stderr: " + std::string(trimmedErr) + ")";
    if (err.Cut()) text += err.Note();
  } else if (!trimmedOut.empty()) {
    text += " (output: " + std::string(trimmedOut) + ")";
    if (out.Cut()) text += out.Note();
  }
  return Error(text);
}

}  // namespace

Result<std::string> RunCLICommand(const cliutil::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const base::Environment& env,
                                  const RunLimits& limits) {
  if (Error err = ctx.Err()) return Error("cli " + program + ": " + err.message());
  // An argument reaches the child as a C string, which ends at its first
  // NUL: the child would run with another value than the one given.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return Error("cli " + program + ": argument " + std::to_string(i + 1) +
                   " holds a NUL character, which a command line cannot carry");
    }
  }
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return Error("cli " + program + ": pipe: " + base::ErrnoText(errno));
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return Error("cli " + program + ": pipe: " + base::ErrnoText(e));
  }
  // The child gets its output pipes and nothing else of the server's: a
  // connection the server closes must end for its client, whatever calls run.
  base::ChildFiles files(base::ChildFiles::kNull, outp[1], errp[1]);
  if (int e = files.error()) {
    for (int fd : {outp[0], outp[1], errp[0], errp[1]}) ::close(fd);
    return Error("cli " + program + ": fork/exec " + program + ": " + base::ErrnoText(e));
  }
  pid_t pid = 0;
  int rc = spawnInGroup(program, args, env, files, pid);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    return Error("cli " + program + ": fork/exec " + program + ": " + base::ErrnoText(rc));
  }

  RunOutput run = readOutput(ctx, pid, outp[0], errp[0], limits);
  const int status = reapGroup(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.killed) {
    std::string note = run.out.Cut() ? run.out.Note() : "";
    return std::move(run.out.kept) + note;
  }

  return runFailure(ctx, program, run, status, limits);
}

void KillRunningCommands() {
  std::lock_guard<std::mutex> lock(GroupsMu());
  Stopped() = true;
  for (pid_t group : Groups()) ::kill(-group, SIGKILL);
}

void AllowRunningCommandsAgain() {
  std::lock_guard<std::mutex> lock(GroupsMu());
  Stopped() = false;
}

namespace {

// True when a string or member name anywhere in `value` holds a NUL. Walks
// with a stack of its own: arguments may nest as deep as the reader allows.
bool holdsNul(const json& value) {
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (hasNul(v->get_ref<const std::string&>())) return true;
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (hasNul(it.key())) return true;
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const json& item : *v) pending.push_back(&item);
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> nulParameter(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (it.key().find('\0') != std::string::npos || holdsNul(it.value())) return it.key();
  }
  return std::nullopt;
}

tool::ToolResult shellOutToCLI(const std::vector<std::string>& path, const Result<std::string>& program,
                         const cliutil::Context& ctx, const json& arguments,
                         const base::Environment& env, const RunLimits& limits) {
  if (!program) {
    return tool::ToolResult::Failure("companion CLI binary not found: " + program.error().message() +
                               "\nTried sibling lookup, KELVRIN_CLI_PATH env var, and PATH.");
  }
  static const json empty = json::object();
  const json& args = arguments.is_object() ? arguments : empty;
  if (std::optional<std::string> name = nulParameter(args)) {
    return tool::ToolResult::Failure("parameter " + textfmt::Quote(*name) +
                               " holds a NUL character (\\u0000), which a command-line argument cannot "
                               "carry; remove it");
  }
  std::vector<std::string> argv = path;
  std::vector<std::string> options = cliArgsForCommand(args, path);
  argv.insert(argv.end(), options.begin(), options.end());
  if (auto a = args.find("args"); a != args.end() && a->is_string()) {
    const std::string& text = a->get_ref<const std::string&>();
    if (!TrimSpace(text).empty()) {
      std::vector<std::string> words = SplitShellArgs(text);
      for (const std::string& w : words) {
        if (w.starts_with("-")) {
          return tool::ToolResult::Failure("flag-like argument " + textfmt::Quote(w) +
                                     " not allowed in positional args field; use structured tool "
                                     "parameters instead");
        }
      }
      argv.insert(argv.end(), words.begin(), words.end());
    }
  }
  auto r = RunCLICommand(ctx, *program, argv, env, limits);
  if (!r) return tool::ToolResult::Failure(r.error().message());
  return tool::ToolResult::Text(std::move(*r));
}

}  // namespace kelvrin::mcp::cmdmirror
