/*
 * Starts built programs in a process group or session of their own, with standard streams on
 * pipes, /dev/null or a new pseudo-terminal, and collects their output. Spawn prepares the
 * descriptors, forks, learns of any failure in the child through a close-on-exec report pipe, then
 * hands our ends to a Process::State and starts that state's I/O thread (State::Loop). The thread
 * and the test thread share State under its mutex. The thread moves pending input out and captured
 * output in, and notifies the condition variable that the wait methods block on. Process methods
 * queue input and wake the thread through a self-pipe; Wait and Close join it. Sandbox builds the
 * environment, working folder and stream kinds, and the /proc readers report processor time and
 * child processes.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/default_signals.h"
#include "tests/support/time_limit.h"

extern char** environ;

namespace kelvrin::testing {

// The field after the last ')' is the one-letter state, which strtol cannot parse, so the walk
// steps over it to the next space. Taking the last ')' keeps a name such as "a) b" from cutting
// the fields short. An empty or truncated text, as when the process is gone, gives {-1, -1}.
CpuTicks ProcessCpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');  // the name before it may hold spaces
  // at + 2 is where the state letter starts, past ") "; a text that ends before it has no fields.
  if (at == std::string::npos || at + 2 > stat.size()) return {};
  // The fields after the name, from the third (state): utime is the 14th,
  // stime the 15th.
  const char* p = stat.c_str() + at + 2;
  CpuTicks ticks;
  // i is the field number of the text at p, counted from 3 (state), so the loop stops once the
  // 15th field (stime) is read.
  for (int i = 3; i <= 15 && *p != '\0'; ++i) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (i == 14) ticks.user = v;
    if (i == 15) ticks.system = v;
    // On the state letter strtol consumes nothing (end == p), so the next space is found by hand;
    // every numeric field moves p to its own end.
    p = end == p ? std::strchr(p, ' ') : end;  // the state is a letter
    if (p == nullptr) break;
    while (*p == ' ') ++p;
  }
  // A text that ended before field 15 leaves system at -1; returning {} then keeps a lone user
  // value from looking valid to total(), which checks only user.
  if (ticks.system < 0) return {};
  return ticks;
}

namespace {

// Fields 4 (the parent) to 17 of /proc/PID/stat, from the third (state).
std::vector<long> StatFields(pid_t pid) {
  // The values are stored from field 4 onward, so index k holds field k + 4; for example, f[0] is
  // the parent pid and f[10] is utime (field 14).
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  std::vector<long> out;
  // at + 4 > size means there is nothing past ") S " to parse, which gives an empty vector, as for
  // a process that is gone.
  if (at == std::string::npos || at + 4 > stat.size()) return out;
  // Skipping four characters assumes a state of exactly one letter between the spaces.
  std::istringstream in(stat.substr(at + 4));  // past ") S "
  long v = 0;
  while (out.size() < 14 && in >> v) out.push_back(v);
  return out;
}

}  // namespace

// Scans /proc and keeps each process whose parent (f[0], field 4) is pid. A process that ends
// during the scan yields an empty StatFields and is left out. The error_code overload makes an
// unreadable /proc give an empty list instead of throwing at the start.
std::vector<pid_t> ChildProcesses(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries are processes; "self", "sys" and the like are skipped before stol can
    // see them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    std::vector<long> f = StatFields(child);
    if (!f.empty() && f[0] == pid) out.push_back(child);
  }
  return out;
}

// The parent's own ticks plus cutime/cstime cover the children it has already waited for; running
// children are added one by one. Example: utime 5, stime 2, cutime 3, cstime 1 gives {8, 3}; one
// running child at {4, 1} makes {12, 4}.
CpuTicks ProcessFamilyCpuTicks(pid_t pid) {
  std::vector<long> f = StatFields(pid);
  if (f.size() < 14) return {};
  // utime, stime, cutime, cstime: fields 14-17.
  CpuTicks ticks{f[10] + f[12], f[11] + f[13]};
  for (pid_t child : ChildProcesses(pid)) {
    CpuTicks c = ProcessCpuTicks(child);
    // A child that ended between the listing and this read reports -1 and adds nothing.
    if (c.total() < 0) continue;
    ticks.user += c.user;
    ticks.system += c.system;
  }
  return ticks;
}

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless; every descriptor field here uses -1 for "none".
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Non-blocking ends are what let DrainRead stop at EAGAIN instead of stalling the I/O thread.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// -1 when the system call is unknown at build time or fails; Loop then falls back to looking at
// the child every 10 ms.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// kNull is used only for standard input (/dev/null); kTerminal puts a stream on the
// pseudo-terminal slave.
enum class Stream { kNull, kPipe, kTerminal };

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value
  std::string work_dir;
  Stream in = Stream::kNull;
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  unsigned short rows = 24;
  unsigned short cols = 80;
};

}  // namespace

// Shared by the test thread and the I/O thread; mu guards the strings, the flags and any close of
// a descriptor the other thread may poll, and cv is notified whenever output grows or the thread
// finishes.
struct Process::State {
  std::mutex mu;
  std::condition_variable cv;

  pid_t pid = -1;
  bool reaped = false;  // guarded by mu: after this, pid may belong to someone else
  bool done = false;    // the I/O thread has finished
  int status = 0;
  bool timed_out = false;
  std::string start_error;
  std::string out, err, screen;
  // Bytes of out before this index have already been returned as lines; out itself is never
  // trimmed, so Stdout still returns everything.
  size_t out_line_cursor = 0;  // ReadStdoutLine's position in out

  // Pending input, written by the I/O thread.
  bool stdin_is_pipe = false;
  // Queued by Write and taken from the front as the pipe accepts it; a close request waits until
  // this is empty.
  std::string stdin_pending;
  bool stdin_close_requested = false;
  std::string terminal_pending;

  // Our ends. stdin_fd / out_fd / err_fd are pipes; master_fd the terminal.
  int stdin_fd = -1, out_fd = -1, err_fd = -1, master_fd = -1;
  int wake_fd = -1;  // write end of the self-pipe that wakes the I/O thread
  int wake_read_fd = -1;
  int pid_fd = -1;

  std::thread io;

  // One byte on the self-pipe makes Loop's poll return, so it rebuilds its set with new input or a
  // close request. The write end is non-blocking, so a full pipe drops the byte, and the bytes
  // already there wake the thread anyway.
  void Wake() {
    if (wake_fd >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &c, 1);
    }
  }

  // Reaps the child if it has exited. Caller holds mu. Whatever the program
  // left running in its process group goes with it: that group id is still
  // ours while members remain, and only the pid of a reaped leader can be
  // handed to someone else.
  void TryReap() {
    // Once reaped, the pid is never waited on or signalled again, because the system may have
    // reused it.
    if (reaped || pid < 0) return;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD (no such child of ours) is also taken as reaped, so neither thread waits for it
    // forever; status then stays 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      // Any member still in the group keeps the group id from being reused, so this reaches only
      // what the program left behind; with no members left, kill simply fails.
      if (r == pid) ::kill(-pid, SIGKILL);
      reaped = true;
      status = st;
    }
  }

  // Kills the program and its process group, unless it is already reaped.
  void KillGroup() {
    // Both kills: the group for what the program started, and the pid for the program itself in
    // case it moved to another group.
    std::lock_guard<std::mutex> lock(mu);
    if (pid < 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  void Loop();
  bool DrainRead(int fd, std::string& into);
  void ClosePipe(int& fd) {
    std::lock_guard<std::mutex> lock(mu);
    CloseFd(fd);
  }
};

// Reads what is available from fd into `into`. Returns false at end of
// input or on an error (EIO on a terminal master once the program is gone).
bool Process::State::DrainRead(int fd, std::string& into) {
  // Loops until the pipe is empty; EAGAIN returns true and the descriptor stays polled, while end
  // of input or another error returns false and the caller closes it. Each chunk is appended and
  // notified under mu, so waiters see partial output. Example: 100 KiB waiting gives reads of
  // 65536 and 36864 bytes, then EAGAIN.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mu);
      into.append(buf, static_cast<size_t>(n));
      cv.notify_all();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void Process::State::Loop() {
  // Writes to a pipe whose reader has gone must fail with EPIPE here, not
  // kill the test program.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // Only this thread's mask changes; a write to a closed stdin pipe then returns EPIPE, which the
  // stdin branch below handles.
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  // The terminal stays open until the Process goes (its settings remain
  // readable); this thread only stops reading it.
  int screen_fd = master_fd;
  for (;;) {
    bool exited;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked at the top of each round; with a pidfd, the program's exit makes poll return so
      // this runs at once.
      TryReap();
      exited = reaped;
    }
    // After the exit, one non-blocking drain per stream takes what is buffered, and the loop ends
    // even if a leftover descendant holds a write end open.
    if (exited) {
      // Everything the program wrote is in the pipes now; take it and stop
      // (stray children that keep a pipe open do not hold us up).
      if (out_fd >= 0) DrainRead(out_fd, out);
      if (err_fd >= 0) DrainRead(err_fd, err);
      if (screen_fd >= 0) DrainRead(screen_fd, screen);
      break;
    }

    std::vector<pollfd> fds;
    auto add = [&fds](int fd, short events) {
      if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
    };
    bool want_stdin, want_terminal;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A close requested while bytes remain waits until they are written, so stdin_text arrives
      // whole before end of input.
      if (stdin_fd >= 0 && stdin_pending.empty() && stdin_close_requested) CloseFd(stdin_fd);
      want_stdin = stdin_fd >= 0 && !stdin_pending.empty();
      want_terminal = !terminal_pending.empty();
    }
    add(wake_read_fd, POLLIN);
    add(pid_fd, POLLIN);
    add(out_fd, POLLIN);
    add(err_fd, POLLIN);
    // POLLOUT is asked for only while there is text to type; otherwise a writable terminal would
    // make poll return at once, over and over.
    add(screen_fd, static_cast<short>(POLLIN | (want_terminal ? POLLOUT : 0)));
    if (want_stdin) add(stdin_fd, POLLOUT);
    // Without a pidfd, look at the child now and then.
    int tick = pid_fd >= 0 ? -1 : 10;
    int n = ::poll(fds.data(), fds.size(), tick);
    // A signal interruption (EINTR) or a timeout goes round to TryReap again; any other poll error
    // ends the thread.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;

    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == wake_read_fd) {
        char buf[256];
        // Emptied fully so the wake pipe stops being readable until the next Wake.
        while (::read(wake_read_fd, buf, sizeof buf) > 0) {
        }
      } else if (p.fd == out_fd) {
        // At end of input the pipe is closed under mu and leaves the poll set.
        if (!DrainRead(out_fd, out)) ClosePipe(out_fd);
      } else if (p.fd == err_fd) {
        if (!DrainRead(err_fd, err)) ClosePipe(err_fd);
      } else if (p.fd == screen_fd) {
        if (p.revents & POLLOUT) {
          std::lock_guard<std::mutex> lock(mu);
          // A partial write leaves the rest queued for the next POLLOUT.
          ssize_t w = ::write(screen_fd, terminal_pending.data(), terminal_pending.size());
          if (w > 0) terminal_pending.erase(0, static_cast<size_t>(w));
        }
        // A hang-up with nothing left to read would make poll spin: stop
        // reading then as well.
        if (!DrainRead(screen_fd, screen) || (p.revents & (POLLHUP | POLLERR))) screen_fd = -1;
      } else if (p.fd == stdin_fd) {
        std::lock_guard<std::mutex> lock(mu);
        // Non-blocking, so a full pipe takes only part of the text or none (EAGAIN); the rest
        // waits for the next round.
        ssize_t w = ::write(stdin_fd, stdin_pending.data(), stdin_pending.size());
        if (w > 0) {
          stdin_pending.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The program closed its standard input; what is left cannot go.
          stdin_pending.clear();
          CloseFd(stdin_fd);
        }
      }
    }
  }

  // Pipes and the pidfd close here; master_fd and the wake pipe stay for Close. done wakes Wait,
  // ReadStdoutLine and WaitForText.
  std::lock_guard<std::mutex> lock(mu);
  CloseFd(stdin_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);
  CloseFd(pid_fd);
  done = true;
  cv.notify_all();
}

namespace {

// Starts the program. On failure fills state->start_error and leaves pid -1.
void Spawn(const SpawnSpec& spec, Process::State* st, const std::string& stdin_text,
           bool keep_stdin_open, const std::string& terminal_text) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int master = -1, slave = -1;
  // Builds the message from errno, so each call must come right after the failing call. It sets
  // done so Wait returns without a thread, and closes whatever was opened; unopened entries are
  // still -1.
  auto fail = [&](const std::string& what) {
    st->start_error = what + ": " + std::strerror(errno);
    st->done = true;
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &report[0], &report[1], &master, &slave}) {
      CloseFd(*fd);
    }
  };

  bool use_terminal = spec.in == Stream::kTerminal || spec.out == Stream::kTerminal ||
                      spec.err == Stream::kTerminal;
  if (use_terminal) {
    winsize ws{};
    ws.ws_row = spec.rows;
    ws.ws_col = spec.cols;
    // The window size is set at creation, so the program sees rows and cols from its first query.
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail("openpty");
    SetCloseOnExec(master);
    SetCloseOnExec(slave);
  }
  if (spec.in == Stream::kPipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (spec.out == Stream::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (spec.err == Stream::kPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe");
  // Close-on-exec in the child too: a successful execve closes its write end and the parent's read
  // below sees end of input; a failure writes {stage, errno} first.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe");

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cwd = spec.work_dir.c_str();
  const char* program = spec.program.c_str();
  int null_fd = -1;
  if (spec.in == Stream::kNull) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return fail("open /dev/null");
  }
  // The three descriptors the child puts on 0, 1 and 2, by stream kind; a terminal stream uses the
  // slave.
  int sources[3] = {
      spec.in == Stream::kNull ? null_fd : spec.in == Stream::kPipe ? in_pipe[0] : slave,
      spec.out == Stream::kPipe ? out_pipe[1] : slave,
      spec.err == Stream::kPipe ? err_pipe[1] : slave,
  };

  pid_t pid = ::fork();
  if (pid < 0) {
    CloseFd(null_fd);
    return fail("fork");
  }
  if (pid == 0) {
    // Stages: 1 is setup, 2 is chdir, 3 is execve; 127 is the exit code Wait also reports for a
    // failed start.
    auto die = [&](int stage) {
      int e[2] = {stage, errno};
      [[maybe_unused]] auto n = ::write(report[1], e, sizeof e);
      ::_exit(127);
    };
    if (use_terminal) {
      // A new session lets the slave become the controlling terminal; in either branch the child
      // leads a group whose id is its pid, which KillGroup uses.
      if (::setsid() < 0) die(1);
      if (::ioctl(slave, TIOCSCTTY, 0) < 0) die(1);
    } else {
      ::setpgid(0, 0);
    }
    // Move the sources out of the way of 0..2 before placing them.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      // Copies are made above 2 first, so that placing one stream cannot overwrite another's
      // source. Example: with sources {5, 0, 6}, dup2(5, 0) would replace the stdout source before
      // dup2(0, 1). The copies are close-on-exec; the dup2 results are not.
      moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) die(1);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(moved[i], i) < 0) die(1);
    }
    // A clean start: default signal handling, nothing blocked, no stray
    // descriptors (the report pipe closes itself on exec).
    DefaultSignals();
    int keep = report[1];
    // Closes every descriptor above 2 except the report pipe's write end, which needs the child's
    // error path and still closes on exec.
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    // chdir comes after the descriptors are placed, so a bad folder is reported as stage 2 with
    // its errno.
    if (::chdir(cwd) != 0) die(2);
    ::execve(program, argv.data(), envp.data());
    die(3);
  }

  // The parent drops the child's ends; with its own write ends open, the output pipes and the
  // report pipe would never reach end of input.
  CloseFd(null_fd);
  CloseFd(slave);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(report[1]);
  int e[2] = {0, 0};
  ssize_t got;
  // Blocks until the child executes (0 bytes) or reports a failure (the full record).
  do {
    got = ::read(report[0], e, sizeof e);
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  // A full record means the child died before exec; it is reaped here so no zombie is left, and
  // errno is restored for fail. Example: {2, ENOENT} gives "entering work folder <work_dir>: " and
  // ENOENT's message.
  if (got == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    errno = e[1];
    const char* stage = e[0] == 1 ? "setting up the child" : e[0] == 2 ? "entering work folder " : "running ";
    std::string subject = e[0] == 2 ? spec.work_dir : e[0] == 3 ? spec.program : "";
    return fail(std::string(stage) + subject);
  }

  st->pid = pid;
  st->pid_fd = PidfdOpen(pid);
  if (st->pid_fd >= 0) SetCloseOnExec(st->pid_fd);
  st->stdin_fd = in_pipe[1];
  st->out_fd = out_pipe[0];
  st->err_fd = err_pipe[0];
  st->master_fd = master;
  // All four are made non-blocking, the state DrainRead and the write branches of Loop expect.
  for (int fd : {st->stdin_fd, st->out_fd, st->err_fd, st->master_fd}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  st->stdin_is_pipe = spec.in == Stream::kPipe;
  // stdin_text goes only to a stdin pipe and terminal_text only to a terminal stdin; the other one
  // is empty.
  st->stdin_pending = st->stdin_is_pipe ? stdin_text : "";
  st->stdin_close_requested = !keep_stdin_open;
  st->terminal_pending = spec.in == Stream::kTerminal ? terminal_text : "";
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    st->wake_read_fd = wake[0];
    st->wake_fd = wake[1];
  }
  // Started last, after every field is set; starting a thread orders those writes before Loop's
  // first reads.
  st->io = std::thread([st] { st->Loop(); });
}

// Falls back to "." when /proc/self/exe cannot be read.
std::string ExeFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::string ProgramPath(std::string_view name) {
  const char* dir = std::getenv("KELVRIN_BIN_DIR");
  // An empty KELVRIN_BIN_DIR counts as unset.
  std::string base = dir != nullptr && *dir != '\0' ? dir : ExeFolder() + "/../bin";
  return base + "/" + std::string(name);
}

// Only one status is reported, in this order: start failure, then timeout, then signal, then exit
// code.
std::string RunResult::Describe() const {
  std::string s;
  if (!error.empty()) {
    s = "could not start: " + error;
  } else if (timed_out) {
    s = "timed out and killed";
  } else if (signal != 0) {
    s = "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    s = "exit status " + std::to_string(exit_code);
  }
  auto section = [&s](const char* name, const std::string& text) {
    s += "\n--- ";
    s += name;
    s += " (" + std::to_string(text.size()) + " bytes) ---\n";
    // Over 8192 bytes, the first and last 4096 are kept around a marker. Example: 10000 bytes give
    // bytes 0..4095, "[...]", then 5904..9999; the header still shows 10000.
    s += text.size() > 8192 ? text.substr(0, 4096) + "\n[...]\n" + text.substr(text.size() - 4096)
                            : text;
  };
  section("stdout", out);
  section("stderr", err);
  if (!screen.empty()) section("terminal", screen);
  return s;
}

// Only "\r" directly before "\n" is dropped; a lone "\r" is kept.
std::string PlainText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    // A lone ESC at the very end is dropped.
    if (i + 1 >= s.size()) break;
    char kind = s[++i];
    if (kind == '[') {
      // CSI: parameters and intermediates up to a final byte 0x40..0x7e.
      while (i + 1 < s.size() && !(s[i + 1] >= 0x40 && s[i + 1] <= 0x7e)) ++i;
      ++i;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
      // OSC and other strings: up to BEL or ESC backslash.
      while (i + 1 < s.size()) {
        ++i;
        if (s[i] == '\x07') break;
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
          ++i;
          break;
        }
      }
    } else if (kind == '(' || kind == ')' || kind == '#') {
      ++i;  // character set selection: one more byte
    }
    // Any other escape is two bytes long and already skipped.
  }
  return out;
}

// ---- Process ----

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
// Close runs first, so the program this object owned is killed if still running and its thread
// joined before the state is replaced.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { Close(); }

// A running program is killed so Loop sees its exit and ends; only then is master_fd closed,
// because the thread may still read it. Resetting state_ makes a second Close do nothing.
void Process::Close() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    done = state_->done;
  }
  if (!done) state_->KillGroup();
  if (state_->io.joinable()) state_->io.join();
  CloseFd(state_->master_fd);
  CloseFd(state_->wake_fd);
  CloseFd(state_->wake_read_fd);
  state_.reset();
}

// -1 when the program could not be started.
pid_t Process::pid() const { return state_->pid; }

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pid < 0) return;
  // Reaping first means a signal never goes to a pid that, once reaped, the system may have
  // reused.
  state_->TryReap();
  if (!state_->reaped) ::kill(state_->pid, sig);
}

void Process::Kill() { Signal(SIGKILL); }

bool Process::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pid < 0) return false;
  state_->TryReap();
  return !state_->reaped;
}

// Text is dropped after CloseStdin on a pipe, and also when standard input is neither a pipe nor a
// terminal. Wake runs after the lock is released.
void Process::Write(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stdin_is_pipe) {
      if (!state_->stdin_close_requested) state_->stdin_pending.append(text);
    } else if (state_->master_fd >= 0) {
      state_->terminal_pending.append(text);
    }
  }
  state_->Wake();
}

void Process::TypeLine(std::string_view line) {
  bool pipe;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    pipe = state_->stdin_is_pipe;
  }
  // "\r" is what the Return key sends on a terminal; a pipe reader expects "\n".
  Write(std::string(line) + (pipe ? "\n" : "\r"));
}

void Process::CloseStdin() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stdin_close_requested = true;
  }
  state_->Wake();
}

// Returns a copy taken under the lock, since the I/O thread appends concurrently.
std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}
std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}
std::string Process::Screen() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->screen;
}

namespace {
// buf picks which captured string to search. The wait also ends on done, so a finished program
// returns without waiting out the timeout; the final search decides, so text that arrived just
// before the exit still counts.
bool WaitForText(Process::State* st, std::string Process::State::*buf, std::string_view needle,
                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait_for(lock, Bounded(timeout), [&] {
    return (st->*buf).find(needle) != std::string::npos || st->done;
  });
  return (st->*buf).find(needle) != std::string::npos;
}
}  // namespace

// Example: with out "ab\ncd" and the cursor at 0, this returns "ab" and moves the cursor to 3; if
// the program then ends, "cd" has no newline and the next call returns nullopt.
std::optional<std::string> Process::ReadStdoutLine(std::chrono::milliseconds timeout) {
  State* st = state_.get();
  std::unique_lock<std::mutex> lock(st->mu);
  size_t nl = std::string::npos;
  st->cv.wait_for(lock, Bounded(timeout), [&] {
    nl = st->out.find('\n', st->out_line_cursor);
    return nl != std::string::npos || st->done;
  });
  nl = st->out.find('\n', st->out_line_cursor);
  if (nl == std::string::npos) return std::nullopt;
  std::string line = st->out.substr(st->out_line_cursor, nl - st->out_line_cursor);
  st->out_line_cursor = nl + 1;
  return line;
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForText(state_.get(), &State::out, needle, timeout);
}
bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForText(state_.get(), &State::err, needle, timeout);
}
bool Process::WaitForScreen(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForText(state_.get(), &State::screen, needle, timeout);
}

bool Process::EchoEnabled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  termios t{};
  // False with no terminal, or when the settings cannot be read.
  if (state_->master_fd < 0 || ::tcgetattr(state_->master_fd, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

bool Process::WaitForEcho(bool on, std::chrono::milliseconds timeout) {
  // The terminal settings change without any event we could wait on; look
  // at them every millisecond.
  auto deadline = Clock::now() + Bounded(timeout);
  for (;;) {
    if (EchoEnabled() == on) return true;
    // One last look after the deadline or exit, so a change that came at that moment still counts.
    if (Clock::now() >= deadline || !Running()) return EchoEnabled() == on;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Process::Resize(unsigned short rows, unsigned short cols) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->master_fd < 0) return;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(state_->master_fd, TIOCSWINSZ, &ws);
}

RunResult Process::Terminate(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

// A failed start returns at once with exit code 127. On timeout, timed_out is set and the lock
// released, because KillGroup takes mu itself; the wait then has no limit, since a SIGKILLed group
// always leads to done. The thread is joined once; later calls skip the join and copy the same
// state.
RunResult Process::Wait(std::chrono::milliseconds timeout) {
  State* st = state_.get();
  RunResult r;
  {
    std::unique_lock<std::mutex> lock(st->mu);
    if (!st->start_error.empty()) {
      r.error = st->start_error;
      r.exit_code = 127;
      return r;
    }
    if (!st->cv.wait_for(lock, Bounded(timeout), [st] { return st->done; })) {
      st->timed_out = true;
      lock.unlock();
      st->KillGroup();
      lock.lock();
      st->cv.wait(lock, [st] { return st->done; });
    }
  }
  if (st->io.joinable()) st->io.join();
  std::lock_guard<std::mutex> lock(st->mu);
  r.timed_out = st->timed_out;
  // exit_code stays -1 and signal 0 unless the status says how the program ended.
  if (WIFEXITED(st->status)) r.exit_code = WEXITSTATUS(st->status);
  if (WIFSIGNALED(st->status)) r.signal = WTERMSIG(st->status);
  r.out = st->out;
  r.err = st->err;
  r.screen = st->screen;
  return r;
}

// ---- Sandbox ----

Sandbox::Sandbox() {
  std::error_code ec;
  // Failures are ignored here; a missing folder shows up when a program uses it.
  std::filesystem::create_directories(home(), ec);
  std::filesystem::create_directories(work_dir(), ec);
  std::filesystem::create_directories(dir_.Join("tmp"), ec);
}

std::map<std::string, std::string> SanitizerSettings() {
  std::map<std::string, std::string> settings;
  // Only variables set in this test's environment are passed on.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) settings[name] = v;
  }
  return settings;
}

std::map<std::string, std::string> Sandbox::BaseEnv() const {
  std::map<std::string, std::string> env = SanitizerSettings();
  // The map keeps names sorted, so the environment a program gets is in name order.
  env.insert({
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home()},
      {"XDG_CONFIG_HOME", config_home()},
      {"XDG_CACHE_HOME", cache_home()},
      {"XDG_DATA_HOME", data_home()},
      {"XDG_STATE_HOME", state_home()},
      {"TMPDIR", dir_.Join("tmp")},
      {"LANG", "C.UTF-8"},
      {"KELVRIN_NO_KEYRING", "1"},
  });
  return env;
}

namespace {

// Inherited values come first, explicit env overrides them, and unset_env removes last, so it wins
// over both. Example: env {"A", "1"} with unset_env {"A"} leaves A out.
std::vector<std::string> BuildEnv(std::map<std::string, std::string> env, const RunOptions& o) {
  for (const auto& name : o.inherit_env) {
    if (const char* v = std::getenv(name.c_str())) env[name] = v;
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& name : o.unset_env) env.erase(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) const {
  return Start(program, args, options).Wait(options.timeout);
}

Process Sandbox::Start(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) const {
  SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = BuildEnv(BaseEnv(), options);
  spec.work_dir = options.work_dir.empty() ? work_dir() : options.work_dir;
  // A pipe whenever there is text or it must stay open; otherwise /dev/null.
  spec.in = options.stdin_text || options.keep_stdin_open ? Stream::kPipe : Stream::kNull;
  auto st = std::make_unique<Process::State>();
  Spawn(spec, st.get(), options.stdin_text.value_or(""), options.keep_stdin_open, "");
  return Process(std::move(st));
}

Process Sandbox::StartOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                 const RunOptions& options,
                                 const TerminalOptions& terminal) const {
  SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  auto base = BaseEnv();
  // BaseEnv has no TERM, so an empty term leaves it unset unless options.env adds one.
  if (!terminal.term.empty()) base["TERM"] = terminal.term;
  spec.env = BuildEnv(std::move(base), options);
  spec.work_dir = options.work_dir.empty() ? work_dir() : options.work_dir;
  spec.rows = terminal.rows;
  spec.cols = terminal.cols;
  // Standard input on the terminal wins; off it, the same choice Start makes.
  spec.in = terminal.stdin_on_terminal ? Stream::kTerminal
            : options.stdin_text || options.keep_stdin_open ? Stream::kPipe
                                                            : Stream::kNull;
  spec.out = terminal.stdout_on_terminal ? Stream::kTerminal : Stream::kPipe;
  spec.err = terminal.stderr_on_terminal ? Stream::kTerminal : Stream::kPipe;
  auto st = std::make_unique<Process::State>();
  // Text given for a terminal is typed as soon as the program runs.
  Spawn(spec, st.get(), options.stdin_text.value_or(""), options.keep_stdin_open,
        options.stdin_text.value_or(""));
  return Process(std::move(st));
}

// Looks every 5 ms until the deadline, then once more, so cond runs at least once even with a zero
// `within`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + Bounded(within); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (cond()) return true;
  }
  return cond();
}

}  // namespace kelvrin::testing
