#!/usr/bin/env bash
# Runs scripts/check-writes.sh on probe objects, each a small file compiled
# as the build compiles one package or program, and checks its exit status
# and that it names the offending file and what it calls.
#
#   tests/layering/check_writes_test.sh SOURCE_ROOT BUILD_DIR
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
build="$(cd "${2:?build folder}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

W='writes to a descriptor, and is not one of the files that write to their own (DESCRIPTOR_WRITERS of scripts/check-writes.sh)'
S='writes to a standard stream around the terminal filter'
E='reads the process environment outside base::Environment (take the value instead)'
P='takes the process environment outside a program'

# Each case: name | unit that compiles the probe | probe file | its text |
# exit | text the output must hold. "" for the unit: the whole build.
cases=(
  'the tree as it is||||0|'
  # What the stream owners and the descriptor writers may write with.
  'base::WriteAll on standard output|internal/output|internal/output/probe.cc|#include <unistd.h>\n#include "internal/base/fd.h"\nnamespace kelvrin::output {\nint Probe() { return base::WriteAll(STDOUT_FILENO, "x"); }\n}|1|internal/output/probe.cc:4: '"$W"': kelvrin::base::WriteAll('
  'base::CopyAll to standard error|internal/localdata|internal/localdata/probe.cc|#include <unistd.h>\n#include "internal/base/fd.h"\nnamespace kelvrin::localdata {\nint Probe(int in) { return base::CopyAll(in, STDERR_FILENO); }\n}|1|internal/localdata/probe.cc:4: '"$W"': kelvrin::base::CopyAll('
  'write on a variable holding 1|internal/client|internal/client/probe.cc|#include <unistd.h>\nnamespace kelvrin::client {\nint fd = 1;\nlong Probe() { return write(fd, "x", 1); }\n}|1|internal/client/probe.cc:4: '"$W"': write'
  'write on descriptor 2|internal/client|internal/client/probe.cc|#include <unistd.h>\nvoid Probe(const char* p, unsigned long n) { [[maybe_unused]] long r = ::write(2, p, n); }|1|'"$W"': write'
  'write on STDOUT_FILENO|internal/mcp|internal/mcp/probe.cc|#include <unistd.h>\nvoid Probe(const char* p, unsigned long n) { [[maybe_unused]] long r = write(STDOUT_FILENO, p, n); }|1|internal/mcp/probe.cc:2: '"$W"
  'write on another descriptor outside the writers|internal/output|internal/output/probe.cc|#include <unistd.h>\nvoid Probe(int fd, const char* p, unsigned long n) { [[maybe_unused]] long r = ::write(fd, p, n); }|1|'"$W"': write'
  'a writer writes to its own descriptor|internal/cliutil|internal/trustedfs/atomic_file.cc|#include <unistd.h>\nvoid Probe(int fd, const char* p, unsigned long n) { [[maybe_unused]] long r = ::write(fd, p, n); }|0|'
  'writev|internal/setup|internal/setup/probe.cc|#include <sys/uio.h>\nlong Probe(const iovec* v) { return writev(1, v, 1); }|1|internal/setup/probe.cc:2: '"$W"': writev'
  'vdprintf|internal/setup|internal/setup/probe.cc|#include <cstdarg>\n#include <cstdio>\nint Probe(const char* f, va_list a) { return vdprintf(2, f, a); }|1|'"$W"': vdprintf'
  'dprintf|internal/setup|internal/setup/probe.cc|#include <cstdio>\nint Probe(int n) { return dprintf(1, "%d", n); }|1|'"$W"': dprintf'
  'syscall(SYS_write, 2, ...)|internal/store|internal/store/probe.cc|#include <sys/syscall.h>\n#include <unistd.h>\nlong Probe() { return syscall(SYS_write, 2, "x", 1); }|1|internal/store/probe.cc:3: '"$W"': syscall'
  'a stdio stream on descriptor 1|internal/store|internal/store/probe.cc|#include <cstdio>\nint Probe() { return std::fputs("x", fdopen(1, "w")); }|1|'"$W"': fdopen'
  # The C streams and what writes to them.
  'printf|internal/localdata|internal/localdata/probe.cc|#include <cstdio>\nvoid Probe(const char* x) { printf("%s", x); }|1|internal/localdata/probe.cc:2: '"$S"': printf'
  'fprintf to stderr in a program|cmd/kelvrin|cmd/kelvrin/probe.cc|#include <cstdio>\nvoid Probe(int n) { std::fprintf(stderr, "%d", n); }|1|cmd/kelvrin/probe.cc:2: '"$S"': stderr'
  'fputs to stdout|internal/output|internal/output/probe.cc|#include <cstdio>\nvoid Probe(const char* s) { fputs(s, stdout); }|1|'"$S"': stdout'
  'fwrite to stdout over two lines|internal/cli|internal/cli/probe.cc|#include <cstdio>\nvoid Probe(const char* p, unsigned long n) {\n  fwrite(p, 1, n,\n         stdout);\n}|1|internal/cli/probe.cc:4: '"$S"': stdout'
  'a stream kept in a variable|internal/cli|internal/cli/probe.cc|#include <cstdio>\nvoid Probe(int n) {\n  FILE* out = stderr;\n  fprintf(out, "%d", n);\n}|1|internal/cli/probe.cc:3: '"$S"': stderr'
  'fputs_unlocked|internal/output|internal/output/probe.cc|#include <cstdio>\nvoid Probe(const char* s) { fputs_unlocked(s, stdout); }|1|'"$S"': stdout'
  'puts|internal/setup|internal/setup/probe.cc|#include <cstdio>\nvoid Probe() { std::puts("x"); }|1|'"$S"': puts'
  'perror|internal/cliutil|internal/cliutil/probe.cc|#include <cstdio>\nvoid Probe() { perror("x"); }|1|'"$S"': perror'
  'std::clog|internal/setup|internal/setup/probe.cc|#include <iostream>\nvoid Probe(int x) { std::clog << x; }|1|'"$S"': std::clog'
  'std::cout and std::cerr pass the guard|internal/setup|internal/setup/probe.cc|#include <iostream>\nvoid Probe(int x) { std::cout << x; std::cerr << x; }|0|'
  'fprintf to a file of its own|internal/output|internal/output/probe.cc|#include <cstdio>\nvoid Probe(FILE* file, char* b) { fprintf(file, "x"); snprintf(b, 2, "%d", 1); }|0|'
  'a call in a comment or a string|internal/output|internal/output/probe.cc|// printf("x") puts("y")\nconst char* Probe() { return "printf(stdout) write(1, x)"; }|0|'
  'the stream owners may write|internal/command|internal/command/writer.cc|#include <cstdio>\nvoid Probe(const char* p, unsigned long n) { fwrite(p, 1, n, stdout); }|0|'
  # Paths that name a stream or the terminal.
  'opening /dev/tty|internal/onboarding|internal/onboarding/probe.cc|#include <fcntl.h>\nint Probe() { return open("/dev/tty", O_WRONLY); }|1|internal/onboarding/probe.cc:2: names a standard stream or the terminal by its path, around the terminal filter: '
  'opening /dev/stderr|internal/onboarding|internal/onboarding/probe.cc|#include <cstdio>\nFILE* Probe() { return std::fopen("/dev/stderr", "w"); }|1|internal/onboarding/probe.cc:2: names a standard stream or the terminal by its path'
  'a path the compiler folds into instructions|internal/onboarding|internal/onboarding/probe.cc|#include <fstream>\n#include <string>\nvoid Probe() {\n  std::string path = "/dev/stderr";\n  std::ofstream(path) << 1;\n}|1|internal/onboarding/probe.cc:4: names a standard stream or the terminal by its path'
  'paths to other devices|internal/onboarding|internal/onboarding/probe.cc|#include <fcntl.h>\nint Probe() { return open("/dev/null", O_WRONLY) + open("/proc/self/fd/7", O_RDONLY); }|0|'
  # Where the production code is.
  'a production file named like test support|cmd/kelvrin|cmd/kelvrin/probe_testing.cc|#include <cstdio>\nvoid Probe(int n) { printf("%d", n); }|1|cmd/kelvrin/probe_testing.cc:2: '"$S"': printf'
  'a production file from another folder|internal/output|extra/probe.cc|#include <cstdio>\nvoid Probe() { puts("x"); }|1|extra/probe.cc:2: '"$S"': puts'
  # The process environment.
  'getenv in a package|internal/config|internal/config/probe.cc|#include <cstdlib>\n#include <string>\nstd::string Probe() { return std::getenv("HOME"); }|1|internal/config/probe.cc:3: '"$E"': getenv'
  'getenv through a macro|internal/config|internal/config/probe.cc|#include <cstdlib>\n#define READ(name) getenv(name)\nconst char* Probe() { return READ("HOME"); }|1|internal/config/probe.cc:2: '"$E"
  'getenv through a function pointer|internal/client|internal/client/probe.cc|#include <cstdlib>\nchar* (*reader)(const char*) = &getenv;\nconst char* Probe() { return reader("HOME"); }|1|'"$E"
  'getenv without std in a program|cmd/kelvrin|cmd/kelvrin/probe.cc|#include <stdlib.h>\nconst char* Probe() { return getenv("X"); }|1|cmd/kelvrin/probe.cc:2: '"$E"
  'secure_getenv|internal/client|internal/client/probe.cc|#include <cstdlib>\nconst char* Probe() { return ::secure_getenv("X"); }|1|'"$E"': secure_getenv'
  'environ handed to a child|internal/mcp/cmdmirror|internal/mcp/cmdmirror/probe.cc|#include <spawn.h>\nextern char** environ;\nint Probe(pid_t* p, char* const* argv) { return posix_spawn(p, "x", nullptr, nullptr, argv, environ); }|1|internal/mcp/cmdmirror/probe.cc:2: '"$E"': environ'
  'reading /proc/self/environ|internal/setup|internal/setup/probe.cc|#include <fcntl.h>\nint Probe() { return open("/proc/self/environ", O_RDONLY); }|1|internal/setup/probe.cc:2: '"$E"
  'FromProcess below the entries|internal/cli|internal/cli/probe.cc|#include "internal/base/environment.h"\nnamespace kelvrin::cli {\nvoid Probe() { auto e = base::Environment::FromProcess(); }\n}|1|internal/cli/probe.cc:3: '"$P"
  'FromProcess in an inline function|internal/cmdcore|internal/cmdcore/probe.cc|#include "internal/base/environment.h"\ninline auto Env() { return kelvrin::base::Environment::FromProcess(); }\nvoid Probe() { Env(); }|1|'"$P"
  'the value read, not the process|internal/config|internal/config/probe.cc|#include "internal/base/environment.h"\nstruct Hooks { const char* getenv(const char*) const; };\nvoid Probe(const kelvrin::base::Environment& env, const Hooks& hooks) { env.Get("HOME"); hooks.getenv("X"); }|0|'
  'words that only look alike|internal/config|internal/config/probe.cc|// the environ(ment) of getenv("X")\nconst char* Probe() { return "environ getenv"; }|0|'
  'the reader reads the process|internal/base|internal/base/environment.cc|#include <cstdlib>\nconst char* Probe() { return getenv("X"); }|0|'
  'an entry takes the process environment|cmd/kelvrin-onboard|cmd/kelvrin-onboard/probe.cc|#include "internal/base/environment.h"\nvoid Probe() { auto e = kelvrin::base::Environment::FromProcess(); }|0|'
  'the server entry takes it|internal/mcp|internal/mcp/program.cc|#include "internal/base/environment.h"\nvoid Probe() { auto e = kelvrin::base::Environment::FromProcess(); }|0|'
)

one_case() {
  local name unit file text want_rc want_text
  IFS='|' read -r name unit file text want_rc want_text <<<"$1"
  new_copy --bare
  [ -z "$unit" ] || probe "$unit" "$file" "$text"
  expect_check "$name" check-writes.sh "$want_rc" "$want_text"
}
run_cases one_case "${cases[@]}"

# What the checks read: every object the programs are built from, and no
# object of a test program, a test build or test support, whatever its
# files are called.
objects="$(bash "$src/scripts/build-objects.sh" "$build" | cut -f3)"
missing=""
for want in cmd/kelvrin/main.cc cmd/kelvrin-mcp/main.cc cmd/kelvrin-onboard/main.cc \
  internal/base/environment.cc internal/command/writer.cc internal/mcp/cmdmirror/runner.cc; do
  grep -qxF "$want" <<<"$objects" || missing+=" $want"
done
# The generated sources lie in the build folder, whatever it is called
# (build/, build-asan/, ...): named from the source root when it lies there.
generated="$build/"
case "$build/" in "$src"/*) generated="${build#"$src"/}/" ;; esac
awk -v dir="$generated" 'index($0, dir) == 1 && /embed_/ { found = 1 } END { exit !found }' <<<"$objects" ||
  missing+=" (the generated sources)"
tests_read="$(bash "$src/scripts/build-objects.sh" "$build" | cut -f1 |
  grep -E '_test\.dir/|testbuild\.dir/|testsupport\.dir/|fuzzsupport\.dir/|_fuzz_seeds\.dir/' || true)"
if [ -n "$missing" ] || [ -n "$tests_read" ]; then
  echo "FAIL: the objects the checks read: missing$missing; of tests: $tests_read"
  failed=1
else
  echo "ok: the checks read every production object and no test object"
fi
# The end, reached: test_guard fails a run that leaves this file.
[ -z "${TEST_PREMATURE_EXIT_FILE:-}" ] || rm -f "$TEST_PREMATURE_EXIT_FILE"
exit $failed
