/*
 * Builds the posix_spawn file actions that hand a child only the descriptors named, and starts a
 * program with them in a process group of its own.
 */
#include "internal/base/spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "internal/base/environment.h"

namespace kelvrin::base {

ChildFiles::ChildFiles(int in, int out, int err) { Make({in, out, err}, {}); }

ChildFiles::ChildFiles(int in, int out, int err, std::initializer_list<int> more) { Make({in, out, err}, more); }

// One body for both constructors (not inlined into each): one open of
// /dev/null in the object.
[[gnu::noinline]] void ChildFiles::Make(const int (&from)[3], std::initializer_list<int> more) {
  // made_ turns true only once init has succeeded, so the destructor never destroys actions that
  // were never set up.
  error_ = posix_spawn_file_actions_init(&actions_);
  if (error_ != 0) return;
  made_ = true;
  for (int fd = 0; fd < 3 && error_ == 0; ++fd) {
    if (from[fd] == kNull) {
      error_ = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // A duplicate onto itself keeps the descriptor open across the exec.
      error_ = posix_spawn_file_actions_adddup2(&actions_, from[fd], fd);
    }
  }
  int to = 3;
  for (int from_fd : more) {
    // Sources are copied in order, so one below 3 + more.size() could be a target already
    // overwritten: with more = {5, 3}, 3 is refused because the first copy lands on 3.
    if (error_ == 0 && from_fd < 3 + static_cast<int>(more.size())) error_ = EBADF;
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from_fd, to);
    ++to;
  }
  // Closes every descriptor from the first one not handed over upward, which is 3 when `more` is
  // empty.
  if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, to);
}

ChildFiles::~ChildFiles() {
  if (made_) posix_spawn_file_actions_destroy(&actions_);
}

int SpawnInOwnGroup(const char* program, const std::vector<std::string>& argv, const Environment& env,
                    const ChildFiles& files, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Kept in a local so the pointers in envp stay valid until posix_spawn returns.
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) return e;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int rc = ::posix_spawn(pid, program, files.actions(), &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace kelvrin::base
