/*
 * Starts a program with posix_spawn on two pipes, feeds its standard input, reads its standard
 * output line by line, and reaps it along with its peak memory. The constructor builds argv and
 * envp, wires the pipes and resets signals. WriteAll, CloseInput and ReadLine then work on the
 * kept pipe ends, and Wait or the destructor reaps the child. Wait sets pid_ to -1, so the
 * destructor kills only a child not yet reaped.
 */
#include "tests/support/piped_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/time_limit.h"

namespace kelvrin::testing {

PipedProgram::PipedProgram(const std::string& program, const PipedOptions& options) {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of the child, apart from the copies dup2 puts on
  // descriptors 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }
  std::map<std::string, std::string> env = SanitizerSettings();
  // Values from options.env replace sanitizer settings of the same name.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program path itself.
  std::vector<std::string> arg_text = {program};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.stderr_to_null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.work_dir.c_str());
  // A clean start, as a Sandbox gives its programs: every signal handled by
  // default and none blocked, whatever this program or thread was given
  // (tests send the program signals and close its pipes).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags, the default set and mask above are ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the output write end is closed at once, so ReadLine sees the output end
  // once the program's copies close.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns the error number instead of setting errno.
    error_ = "running " + program + ": " + std::strerror(rc);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    return;
  }
  if (options.keep_input_read_end) {
    in_read_ = in[0];
  } else {
    close(in[0]);
  }
  in_ = in[1];
  out_ = out[0];
}

PipedProgram::~PipedProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, in_read_, out_}) {
    if (fd >= 0) close(fd);
  }
}

bool PipedProgram::WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void PipedProgram::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> PipedProgram::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + Bounded(timeout);
  for (;;) {
    // A complete line already in buf_ is returned without reading; text after the last newline
    // stays buffered for the next call and is not returned if the output ends.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<PipedProgram::Exit> PipedProgram::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  for (auto until = std::chrono::steady_clock::now() + Bounded(timeout);;) {
    int status = 0;
    rusage ru{};
    // WNOHANG polls every 5 ms until the deadline; ru_maxrss from wait4 is taken as KiB, and pid_
    // becomes -1 so that neither Wait nor the destructor touches the reaped process again.
    if (wait4(pid_, &status, WNOHANG, &ru) == pid_) {
      pid_ = -1;
      return Exit{status, ru.ru_maxrss};
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int UnreadBytes(int pipe_fd) {
  int n = 0;
  // If ioctl fails, n stays 0.
  ioctl(pipe_fd, FIONREAD, &n);
  return n;
}

// F_GETPIPE_SZ is Linux-only and yields -1 on failure.
int PipeCapacity(int pipe_fd) { return fcntl(pipe_fd, F_GETPIPE_SZ); }

}  // namespace kelvrin::testing
