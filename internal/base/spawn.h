// What a started program is handed of this process's open files: its
// standard input, output and error, and nothing else. A descriptor a child
// inherits by accident keeps its file open for as long as the child lives:
// a connection the server closed stays open to its client (whose next
// request then waits on a socket nobody reads), and the reader of a pipe
// never sees its end.
//
//   base::ChildFiles files(base::ChildFiles::kNull, out_write, err_write);
//   if (int e = files.error()) return ... e ...;
//   rc = posix_spawn(&pid, path, files.actions(), &attr, argv, envp);
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kelvrin::base {

class Environment;

class ChildFiles {
 public:
  // In place of a descriptor: /dev/null, opened in the child.
  static constexpr int kNull = -1;

  // The child's descriptors 0, 1 and 2 become `in`, `out` and `err` (each a
  // descriptor of this process, or kNull); every other one is closed in the
  // child, whatever its close-on-exec flag. They are set in that order, so
  // a source among 0-2 must not be an earlier one's target.
  ChildFiles(int in, int out, int err);
  // The same, and the child's descriptors 3, 4, ... become those of `more`
  // in order (each of this process; none may be below 3 + more.size(),
  // which an earlier one's target would take).
  ChildFiles(int in, int out, int err, std::initializer_list<int> more);
  ~ChildFiles();
  ChildFiles(const ChildFiles&) = delete;
  ChildFiles& operator=(const ChildFiles&) = delete;

  // 0, or the errno of the step that failed: then nothing may be started
  // with these actions.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  void Make(const int (&std)[3], std::initializer_list<int> more);
  posix_spawn_file_actions_t actions_;
  bool made_ = false;
  int error_ = 0;
};

// Starts `program` with `argv` (its own name first) and `env`, handed
// `files`, in a process group of its own that it leads (a terminal's
// signals go to this process, which ends what it started itself), with no
// signal blocked and each at its default action. 0 and `*pid` set, or the
// errno of the failed start.
int SpawnInOwnGroup(const char* program, const std::vector<std::string>& argv, const Environment& env,
                    const ChildFiles& files, pid_t* pid);

}  // namespace kelvrin::base
