// A program started on two bare pipes, for tests that drive its standard
// input and output themselves: a host that never reads, a pipe that fills,
// peak memory measured as the program ends. (Process collects output all the
// time and so never lets a pipe fill.)
//
//   PipedProgram server(ProgramPath("kelvrin-mcp"), {.env = sb.BaseEnv(), .work_dir = sb.work_dir()});
//   ASSERT_TRUE(server.WriteAll("{...}\n"));
//   auto line = server.ReadLine(kWait);
//   kill(server.pid(), SIGTERM);
//   auto exit = server.Wait(kWait);   // exit->status, exit->peak_kib
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvrin::testing {

struct PipedOptions {
  std::vector<std::string> args{};
  // The program's whole environment, but for the test's sanitizer settings
  // (SanitizerSettings in process.h), which it gets unless given here.
  std::map<std::string, std::string> env{};
  // Working folder; empty keeps the caller's.
  std::string work_dir{};
  // Standard error goes to /dev/null instead of the caller's.
  bool stderr_to_null = false;
  // Keep the read end of standard input's pipe open here too, to see how
  // much input waits unread (see UnreadBytes).
  bool keep_input_read_end = false;
};

class PipedProgram {
 public:
  // Starts `program` (a path; no PATH search). When it cannot be started,
  // pid() is -1 and error() says why.
  PipedProgram(const std::string& program, const PipedOptions& options);
  // Kills the program with SIGKILL when it still runs, reaps it and closes
  // the pipes.
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  // Our ends of the pipes: standard input's write end (-1 once closed),
  // standard output's read end, standard input's read end (-1 unless kept).
  int in() const { return in_; }
  int out() const { return out_; }
  int in_read_end() const { return in_read_; }

  // Writes all of `text`, waiting while the program reads nothing; false
  // when the pipe refused it.
  bool WriteAll(std::string_view text);
  // Ends the program's standard input.
  void CloseInput();
  // The next line of standard output (without its "\n"); nothing when the
  // output ended or `timeout` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  struct Exit {
    int status = -1;      // as waitpid reports it
    long peak_kib = -1;   // the program's peak resident memory
  };
  // Waits up to `timeout` for the program to end and reaps it.
  std::optional<Exit> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int in_read_ = -1;
  std::string buf_;
  std::string error_;
};

// Bytes written to a pipe and not read yet, and the most it holds.
int UnreadBytes(int pipe_fd);
int PipeCapacity(int pipe_fd);

}  // namespace kelvrin::testing
