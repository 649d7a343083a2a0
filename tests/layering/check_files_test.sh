#!/usr/bin/env bash
# Runs scripts/check-files.sh on probe objects, each a small file compiled
# as the build compiles one package or program, and checks its exit status
# and that it names the offending file, line and what it calls.
#
#   tests/layering/check_files_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

F='acts on a file by its name outside the trusted file library (do it through trustedfs::Folder, or list the file with what it opens in PATH_OPENERS of scripts/check-files.sh)'
L='listed in PATH_OPENERS of scripts/check-files.sh, but makes no file act: take it off the list'
D='gives the trusted file library a descriptor it did not check (a folder or file opened elsewhere, or AT_FDCWD): give it the trustedfs::Folder to act in'
N='where PATH_OPENERS of scripts/check-files.sh lists'

# Each case: name | change (shell run inside the copy of scripts/) | unit
# that compiles the probe | probe file | its text | exit | text the output
# must hold. No probe: the whole build.
cases=(
  'the tree as it is|||||0|'
  # By a path.
  'open by a path in a package||internal/output|internal/output/probe.cc|#include <fcntl.h>\nint Probe(const char* p) { return open(p, O_RDONLY); }|1|internal/output/probe.cc:2: '"$F"': open'
  'open by a path in a program||cmd/kelvrin|cmd/kelvrin/probe.cc|#include <fcntl.h>\n// open(p) in a comment first\nint Probe(const char* p) { return ::open(p, O_RDONLY \x7c O_CLOEXEC); }|1|cmd/kelvrin/probe.cc:3: '"$F"': open'
  'stat by a path||internal/store|internal/store/probe.cc|#include <sys/stat.h>\nbool Probe(const char* p) {\n  struct stat st {};\n  return ::stat(p, &st) == 0;\n}|1|internal/store/probe.cc:4: '"$F"': stat'
  'fopen||internal/setup|internal/setup/probe.cc|#include <cstdio>\nstd::FILE* Probe(const char* p) { return std::fopen(p, "r"); }|1|internal/setup/probe.cc:2: '"$F"': fopen'
  'opendir||internal/client|internal/client/probe.cc|#include <dirent.h>\nDIR* Probe(const char* p) { return opendir(p); }|1|internal/client/probe.cc:2: '"$F"': opendir'
  'realpath||internal/selfupdate|internal/selfupdate/probe.cc|#include <climits>\n#include <cstdlib>\nbool Probe(const char* p) {\n  char out[PATH_MAX];\n  return realpath(p, out) != nullptr;\n}|1|internal/selfupdate/probe.cc:5: '"$F"
  'unlink through a function pointer||internal/config|internal/config/probe.cc|#include <unistd.h>\nint (*remover)(const char*) = &unlink;\nint Probe(const char* p) { return remover(p); }|1|internal/config/probe.cc:2: '"$F"': unlink'
  'rename through a macro||internal/toolkit|internal/toolkit/probe.cc|#include <cstdio>\n#define MOVE(a, b) rename(a, b)\nint Probe(const char* a, const char* b) { return MOVE(a, b); }|1|internal/toolkit/probe.cc:2: '"$F"': rename'
  'loading a library outside the loader||internal/store|internal/store/probe.cc|#include <dlfcn.h>\nvoid* Probe(const char* p) { return dlopen(p, RTLD_NOW); }|1|internal/store/probe.cc:2: '"$F"': dlopen'
  # By a name in a folder held open: the library's acts, too.
  'openat from a folder held open||internal/onboarding|internal/onboarding/probe.cc|#include <fcntl.h>\nint Probe(int dir) { return openat(dir, "state.json", O_RDONLY \x7c O_NOFOLLOW); }|1|internal/onboarding/probe.cc:2: '"$F"': openat'
  'unlinkat and mkdirat||internal/cmdcore|internal/cmdcore/probe.cc|#include <fcntl.h>\n#include <sys/stat.h>\n#include <unistd.h>\nint Probe(int dir) {\n  mkdirat(dir, "a", 0700);\n  return unlinkat(dir, "b", 0);\n}|1|internal/cmdcore/probe.cc:6: '"$F"': unlinkat'
  'the folder type of the library is no file act||internal/output|internal/output/probe.cc|#include "internal/trustedfs/folder.h"\nnamespace kelvrin::output {\nbool Probe(const trustedfs::Folder& f) { return f.Stat("x").ok() \x26\x26 !f.Remove("y") \x26\x26 !f.Sync(); }\n}|0|'
  # The C++ library.
  'std::ifstream on a name||internal/mcp|internal/mcp/probe.cc|#include <fstream>\n#include <string>\nstd::string Probe(const std::string& p) {\n  std::string s;\n  std::ifstream in(p);\n  in >> s;\n  return s;\n}|1|internal/mcp/probe.cc:5: '"$F"': std::basic_filebuf<char, std::char_traits<char> >::open('
  'std::ofstream opened later||internal/output|internal/output/probe.cc|#include <fstream>\nvoid Probe(const char* p) {\n  std::ofstream out;\n  out.open(p);\n  out << 1;\n}|1|internal/output/probe.cc:3: '"$F"': std::basic_'
  'std::filesystem::exists||internal/config|internal/config/probe.cc|#include <filesystem>\nnamespace fs = std::filesystem;\nbool Probe(const char* p) {\n  std::error_code ec;\n  return fs::exists(fs::path(p) / "x", ec);\n}|1|internal/config/probe.cc:5: '"$F"': std::filesystem::status('
  'std::filesystem::remove_all||internal/setup|internal/setup/probe.cc|#include <filesystem>\nvoid Probe(const char* p) { std::filesystem::remove_all(p); }|1|internal/setup/probe.cc:2: '"$F"': std::filesystem::remove_all('
  'a directory_iterator||internal/toolkit|internal/toolkit/probe.cc|#include <filesystem>\nint Probe(const char* p) {\n  int n = 0;\n  for (auto& e : std::filesystem::directory_iterator(p)) n += e.path().empty() ? 0 : 1;\n  return n;\n}|1|internal/toolkit/probe.cc:4: '"$F"': std::filesystem::__cxx11::directory_iterator::directory_iterator('
  'a std::filesystem::path taken apart is no file act||internal/config|internal/config/probe.cc|#include <filesystem>\n#include <string>\nstd::string Probe(const std::string& p) {\n  std::error_code ec;\n  auto whole = std::filesystem::absolute(p, ec);\n  return (whole.parent_path() / "x").lexically_normal().string();\n}|0|'
  # What is no file act.
  'acts on a descriptor already open||internal/store|internal/store/probe.cc|#include <sys/stat.h>\n#include <unistd.h>\nint Probe(int fd) {\n  struct stat st {};\n  if (fstat(fd, &st) != 0 \x7c\x7c fchmod(fd, 0600) != 0) return -1;\n  return ftruncate(fd, 0) + fsync(fd);\n}|0|'
  'names in comments and strings||internal/output|internal/output/probe.cc|// open("x") stat(y) std::ifstream\nconst char* Probe() { return "unlink(z) fopen(w)"; }|0|'
  # A program started: by its name, or a shell given a command line.
  'running a program outside the files listed for it||internal/mcp/cmdmirror|internal/mcp/cmdmirror/probe.cc|#include <spawn.h>\nint Probe(pid_t* pid, char* const* argv, char* const* env) { return posix_spawn(pid, argv[0], nullptr, nullptr, argv, env); }|1|internal/mcp/cmdmirror/probe.cc:2: '"$F"': posix_spawn'
  'a listed file starts its program||internal/selfupdate|internal/selfupdate/background.cc|#include <spawn.h>\nint Probe(pid_t* pid, char* const* argv, char* const* env) { return posix_spawn(pid, "/proc/self/exe", nullptr, nullptr, argv, env); }|0|'
  'a listed file starts a second program||internal/selfupdate|internal/selfupdate/background.cc|#include <spawn.h>\nint Probe(pid_t* pid, char* const* argv, char* const* env) {\n  posix_spawn(pid, "/proc/self/exe", nullptr, nullptr, argv, env);\n  return posix_spawn(pid, argv[0], nullptr, nullptr, argv, env);\n}|1|internal/selfupdate/background.cc:3: references posix_spawn 2 times, '"$N"' 1'
  'popen of a command built from a path||internal/client|internal/client/probe.cc|#include <cstdio>\n#include <string>\nint Probe(const std::string\x26 p) {\n  std::FILE* f = popen(("cat " + p).c_str(), "r");\n  return f ? pclose(f) : -1;\n}|1|internal/client/probe.cc:4: '"$F"': popen'
  'system of a command built from a path||internal/client|internal/client/probe.cc|#include <cstdlib>\n#include <string>\nint Probe(const std::string\x26 p) { return std::system(("rm " + p).c_str()); }|1|internal/client/probe.cc:3: '"$F"': system'
  'execl of a shell given a command line||internal/client|internal/client/probe.cc|#include <unistd.h>\nint Probe(const char* c) { return execl("/bin/sh", "sh", "-c", c, static_cast\x3cchar*\x3e(nullptr)); }|1|internal/client/probe.cc:2: '"$F"': execl'
  # Moving to a folder held open, glibc's own names of open, io_uring.
  'fchdir||internal/client|internal/client/probe.cc|#include <unistd.h>\nint Probe(int dir) { return fchdir(dir); }|1|internal/client/probe.cc:2: '"$F"': fchdir'
  'glibc __open||internal/client|internal/client/probe.cc|extern "C" int __open(const char*, int, ...);\nint Probe(const char* p) { return __open(p, 0); }|1|internal/client/probe.cc:1: '"$F"': __open'
  'glibc __open64||internal/client|internal/client/probe.cc|extern "C" int __open64(const char*, int, ...);\nint Probe(const char* p) { return __open64(p, 0); }|1|internal/client/probe.cc:1: '"$F"': __open64'
  'io_uring through liburing||internal/client|internal/client/probe.cc|struct io_uring;\nextern "C" int io_uring_queue_init(unsigned, io_uring*, unsigned);\nint Probe(io_uring* ring) { return io_uring_queue_init(8, ring, 0); }|1|internal/client/probe.cc:2: '"$F"': io_uring_queue_init'
  # The engine's open: through the table of its functions, linked, or asked
  # of the loader; the files listed for it, counted.
  'the engine opening a raw path through its table||internal/store|internal/store/probe.cc|#include "internal/sqldb/sqlite_api.h"\nnamespace kelvrin::store {\nint Probe(const char* p) {\n  sqlite3* db = nullptr;\n  return sqldb::Lib().open_v2(p, \x26db, SQLITE_OPEN_READONLY, nullptr);\n}\n}|1|internal/store/probe.cc:5: opens a database by its name through the engine outside the database'"'"'s place'
  'the engine open linked||internal/client|internal/client/probe.cc|#include <sqlite3.h>\nint Probe(const char* p, sqlite3** db) { return sqlite3_open_v2(p, db, SQLITE_OPEN_READONLY, nullptr); }|1|internal/client/probe.cc:2: '"$F"': sqlite3_open_v2'
  'the engine open asked of the loader||internal/store|internal/store/probe.cc|#include <sqlite3.h>\n#include "internal/base/library.h"\nnamespace kelvrin::store {\ndecltype(\x26sqlite3_open_v2) Probe(base::Library\x26 lib) {\n  decltype(\x26sqlite3_open_v2) fn;\n  lib.Find(fn, "sqlite3_open_v2");\n  return fn;\n}\n}|1|internal/store/probe.cc:6: asks the library loader for the file act sqlite3_open_v2 by its name'
  'the database place opens through the engine||internal/sqldb|internal/sqldb/conn.cc|#include "internal/sqldb/sqlite_api.h"\nnamespace kelvrin::sqldb {\nint Probe(const char* name, const char* vfs) {\n  sqlite3* db = nullptr;\n  // Lib().open_v2 in a comment\n  return Lib().open_v2(name, \x26db, SQLITE_OPEN_READONLY, vfs);\n}\n}|0|'
  'the database place opens a second database||internal/sqldb|internal/sqldb/conn.cc|#include "internal/sqldb/sqlite_api.h"\nnamespace kelvrin::sqldb {\nint Probe(const char* name, const char* other) {\n  sqlite3* db = nullptr;\n  Lib().open_v2(name, \x26db, SQLITE_OPEN_READONLY, nullptr);\n  return Lib().open_v2(other, \x26db, SQLITE_OPEN_READONLY, nullptr);\n}\n}|1|internal/sqldb/conn.cc:5: calls the engine'"'"'s open 2 times, where ENGINE_OPENERS of scripts/check-files.sh lists 1'
  # Around the names: a raw system call, a function found by its name, a
  # Unix socket at a path, a named shared object, a child made to open or
  # start somewhere.
  'syscall of openat||internal/output|internal/output/probe.cc|#include <fcntl.h>\n#include <sys/syscall.h>\n#include <unistd.h>\nlong Probe(const char* p) { return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }|1|internal/output/probe.cc:4: '"$F"': syscall'
  'syscall of unlinkat||internal/config|internal/config/probe.cc|#include <fcntl.h>\n#include <sys/syscall.h>\n#include <unistd.h>\nlong Probe(int dir, const char* p) { return syscall(SYS_unlinkat, dir, p, 0); }|1|internal/config/probe.cc:4: '"$F"': syscall'
  'dlsym of open||internal/store|internal/store/probe.cc|#include <dlfcn.h>\nusing OpenFn = int (*)(const char*, int, ...);\nint Probe(const char* p) { return reinterpret_cast<OpenFn>(dlsym(RTLD_DEFAULT, "open"))(p, 0); }|1|internal/store/probe.cc:3: '"$F"': dlsym'
  'the library loader asked for open||internal/store|internal/store/probe.cc|#include "internal/base/library.h"\nnamespace kelvrin::store {\nusing OpenFn = int (*)(const char*, int, ...);\nOpenFn Probe(base::Library\x26 lib) {\n  OpenFn fn;\n  lib.Find(fn, "open");\n  return fn;\n}\n}|1|internal/store/probe.cc:6: asks the library loader for the file act open by its name'
  'the library loader asked for its own functions||internal/store|internal/store/probe.cc|#include "internal/base/library.h"\nnamespace kelvrin::store {\nusing PrepareFn = int (*)(void*, const char*, int, void**, const char**);\nPrepareFn Probe(base::Library\x26 lib) {\n  PrepareFn fn;\n  lib.Find(fn, "sqlite3_prepare_v2");\n  return fn;\n}\n}|0|'
  'bind of a Unix socket at a path||internal/mcp|internal/mcp/probe.cc|#include <sys/socket.h>\n#include <sys/un.h>\n#include <cstring>\nint Probe(int fd, const char* p) {\n  sockaddr_un a {};\n  a.sun_family = AF_UNIX;\n  std::strncpy(a.sun_path, p, sizeof a.sun_path - 1);\n  return bind(fd, reinterpret_cast<sockaddr*>(\x26a), sizeof a);\n}|1|internal/mcp/probe.cc:8: '"$F"': bind'
  'connect to a Unix socket at a path||internal/client|internal/client/probe.cc|#include <sys/socket.h>\n#include <sys/un.h>\n#include <cstring>\nint Probe(int fd, const char* p) {\n  sockaddr_un a {};\n  a.sun_family = AF_UNIX;\n  std::strncpy(a.sun_path, p, sizeof a.sun_path - 1);\n  return connect(fd, reinterpret_cast<sockaddr*>(\x26a), sizeof a);\n}|1|internal/client/probe.cc:8: '"$F"': connect'
  'shm_open||internal/toolkit|internal/toolkit/probe.cc|#include <fcntl.h>\n#include <sys/mman.h>\nint Probe(const char* p) { return shm_open(p, O_RDWR \x7c O_CREAT, 0600); }|1|internal/toolkit/probe.cc:3: '"$F"': shm_open'
  'a child started in a folder by its path||internal/mcp/cmdmirror|internal/mcp/cmdmirror/probe.cc|#include <spawn.h>\nint Probe(posix_spawn_file_actions_t* a, const char* p) { return posix_spawn_file_actions_addchdir_np(a, p); }|1|internal/mcp/cmdmirror/probe.cc:2: '"$F"': posix_spawn_file_actions_addchdir_np'
  'a child made to open a path||internal/selfupdate|internal/selfupdate/probe.cc|#include <fcntl.h>\n#include <spawn.h>\nint Probe(posix_spawn_file_actions_t* a, const char* p) { return posix_spawn_file_actions_addopen(a, 3, p, O_RDONLY, 0); }|1|internal/selfupdate/probe.cc:3: '"$F"': posix_spawn_file_actions_addopen'
  # The library acts in a folder it checked, never in a descriptor it is
  # given: its own forms that take one fail outside it, whatever they are
  # given (a probe brings back the old signatures).
  'RemoveTreeAt in the working folder||internal/setup|internal/setup/probe.cc|#include <fcntl.h>\n#include "internal/trustedfs/remove_tree.h"\nnamespace kelvrin::trustedfs { Error RemoveTreeAt(int dir, const std::string\x26 name, const std::string\x26 shown); }\nnamespace kelvrin::setup {\nbool Probe(const std::string\x26 p) { return !trustedfs::RemoveTreeAt(AT_FDCWD, p, p); }\n}|1|internal/setup/probe.cc:3: '"$D"': kelvrin::trustedfs::RemoveTreeAt(int,'
  'UnlinkIfSame in the working folder||internal/selfupdate|internal/selfupdate/probe.cc|#include <fcntl.h>\n#include "internal/trustedfs/folder.h"\nnamespace kelvrin::trustedfs { bool UnlinkIfSame(int folder, const std::string\x26 name, int fd); }\nnamespace kelvrin::selfupdate {\nbool Probe(const std::string\x26 p, int fd) { return trustedfs::UnlinkIfSame(AT_FDCWD, p, fd); }\n}|1|internal/selfupdate/probe.cc:3: '"$D"': kelvrin::trustedfs::UnlinkIfSame(int,'
  'the names of the working folder||internal/client|internal/client/probe.cc|#include <fcntl.h>\n#include "internal/trustedfs/folder_names.h"\nnamespace kelvrin::client {\nbool Probe() {\n  trustedfs::FolderNames names(AT_FDCWD);\n  trustedfs::FolderName n;\n  return names.Next(\x26n);\n}\n}|1|internal/client/probe.cc:5: '"$D"': kelvrin::trustedfs::FolderNames::FolderNames(int)'
  'the library acting in a folder it checked||internal/setup|internal/setup/probe.cc|#include "internal/trustedfs/remove_tree.h"\nnamespace kelvrin::trustedfs { bool UnlinkIfSame(const Folder\x26 folder, const std::string\x26 name, int fd); }\nnamespace kelvrin::setup {\nbool Probe(const trustedfs::Folder\x26 f, const std::string\x26 p, int fd) {\n  trustedfs::FolderNames names = f.Names();\n  trustedfs::FolderName n;\n  return names.Next(\x26n) \x26\x26 !trustedfs::RemoveTreeAt(f, p, p) \x26\x26 trustedfs::UnlinkIfSame(f, p, fd);\n}\n}|0|'
  # Where the acts may be.
  'the library makes file acts||internal/trustedfs|internal/trustedfs/probe.cc|#include <fcntl.h>\n#include <unistd.h>\nint Probe(int dir, const char* p) { return open(p, O_RDONLY) + openat(dir, "x", O_RDONLY) + unlinkat(dir, "y", 0); }|0|'
  'a listed file opens what it is named||internal/localdata|internal/localdata/import.cc|#include <fcntl.h>\nint Probe(const char* p) { return open(p, O_RDONLY); }|0|'
  'a listed file opens a second name||internal/base|internal/base/spawn.cc|#include <fcntl.h>\n#include <spawn.h>\nint Probe(posix_spawn_file_actions_t* a, const char* p) {\n  if (int e = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) return e;\n  return posix_spawn_file_actions_addopen(a, 3, p, O_RDONLY, 0);\n}|1|internal/base/spawn.cc:4: references posix_spawn_file_actions_addopen 2 times, '"$N"' 1'
  'a listed file makes a file act it is not listed for||internal/base|internal/base/spawn.cc|#include <fcntl.h>\n#include <spawn.h>\nint Probe(posix_spawn_file_actions_t* a, const char* p) {\n  if (int e = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) return e;\n  return open(p, O_RDONLY);\n}|1|internal/base/spawn.cc:5: '"$F"': open'
  'a listed file finds any function by its name||internal/base|internal/base/library.cc|#include <dlfcn.h>\nvoid* Probe(const char* p) {\n  void* lib = dlopen(p, RTLD_NOW);\n  return dlsym(lib, "x") != nullptr ? dlsym(RTLD_DEFAULT, "open") : nullptr;\n}|1|internal/base/library.cc:4: references dlsym 2 times, '"$N"' 1'
  'a listed file may not act on another file of its package||internal/localdata|internal/localdata/probe.cc|#include <fcntl.h>\nint Probe(const char* p) { return open(p, O_RDONLY); }|1|internal/localdata/probe.cc:2: '"$F"': open'
  'a production file from another folder||internal/output|extra/probe.cc|#include <unistd.h>\nint Probe(const char* p) { return unlink(p); }|1|extra/probe.cc:2: '"$F"': unlink'
  # The list itself.
  'a listed file that makes no file act|sed -i "s#^internal/base/spawn.cc .*#&\\ninternal/base/strings.cc          open=1  nothing#" scripts/check-files.sh||||1|internal/base/strings.cc: '"$L"
  'a listed call made fewer times than listed|sed -i "s#^\\(internal/base/spawn.cc  *posix_spawn_file_actions_addopen=\\)1#\\12#" scripts/check-files.sh||||1|references posix_spawn_file_actions_addopen 1 times, '"$N"' 2'
)

one_case() {
  local name change unit file text want_rc want_text
  IFS='|' read -r name change unit file text want_rc want_text <<<"$1"
  new_copy --bare
  if [ -n "$change" ]; then
    (cd "$copy" && eval "$change") || { echo "FAIL: $name: the change did not apply"; return; }
  fi
  [ -z "$unit" ] || probe "$unit" "$file" "$text"
  expect_check "$name" check-files.sh "$want_rc" "$want_text"
}
# The mount calls that take a folder by its name or make one reachable.
for call in open_tree fsopen fspick move_mount mount_setattr; do
  cases+=("the mount call $call||internal/client|internal/client/probe.cc|extern \"C\" int $call(...);\nint Probe(const char* p) { return $call(-100, p, 0); }|1|internal/client/probe.cc:1: $F: $call")
done
run_cases one_case "${cases[@]}"

# No build to read.
out="$(bash "$src/scripts/check-files.sh" "$work/none" 2>&1)"
rc=$?
if [ "$rc" != 2 ]; then
  echo "FAIL: a folder with no build: exit $rc (want 2), output:"
  echo "$out" | sed 's/^/  /'
  failed=1
else
  echo "ok: a folder with no build"
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
