#!/usr/bin/env bash
# Runs scripts/check-writes.sh on copies of the source tree, each changed by
# one case of the table below, and checks its exit status and that it names
# the offending file and line.
#
#   tests/layering/check_writes_test.sh SOURCE_ROOT
set -uo pipefail
src="$(cd "${1:?source root}" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/check_case.sh"

# Each case: name | line appended to the file | file | exit | text the output
# must hold (LAST: the line number of the appended line).
cases=(
  'the tree as it is|||0|'
  'printf in a package|void f() { printf("%s", x); }|internal/localdata/search.cc|1|internal/localdata/search.cc:LAST: writes to a standard stream'
  'fprintf to stderr in a program|void f() { std::fprintf(stderr, "x"); }|cmd/kelvrin/main.cc|1|cmd/kelvrin/main.cc:LAST:'
  'fputs to stdout|void f() { fputs(s, stdout); }|internal/output/table.cc|1|internal/output/table.cc:LAST:'
  'fwrite to stderr|void f() { fwrite(p, 1, n, stderr); }|internal/cli/update.cc|1|internal/cli/update.cc:LAST:'
  'puts|void f() { std::puts("x"); }|internal/setup/doctor.cc|1|internal/setup/doctor.cc:LAST:'
  'std::clog|void f() { std::clog << x; }|internal/setup/doctor.cc|1|internal/setup/doctor.cc:LAST:'
  'write on descriptor 2|void f() { ::write(2, p, n); }|internal/client/request.cc|1|internal/client/request.cc:LAST:'
  'write on STDOUT_FILENO|void f() { write(STDOUT_FILENO, p, n); }|internal/mcp/http.cc|1|internal/mcp/http.cc:LAST:'
  'perror|void f() { perror("x"); }|internal/cliutil/atomic_file.cc|1|internal/cliutil/atomic_file.cc:LAST:'
  'fprintf to a file of its own|void f() { fprintf(file, "x"); snprintf(b, 2, "x"); }|internal/output/table.cc|0|'
  'write on another descriptor|void f() { ::write(fd, p, n); }|internal/output/table.cc|0|'
  'a call in a comment or a string|// printf("x") puts("y")|internal/output/table.cc|0|'
  'a test may print|void f() { printf("x"); }|internal/output/table_test.cc|0|'
  'the stream owners may write|void f() { fwrite(p, 1, n, stdout); }|internal/command/writer.cc|0|'
  'getenv in a package|std::string f() { return std::getenv("HOME"); }|internal/config/config.cc|1|internal/config/config.cc:LAST: reads the process environment'
  'getenv without std in a program|void f() { getenv("X"); }|cmd/kelvrin/main.cc|1|cmd/kelvrin/main.cc:LAST: reads the process environment'
  'secure_getenv|void f() { ::secure_getenv("X"); }|internal/client/http.cc|1|internal/client/http.cc:LAST: reads the process environment'
  'environ handed to a child|void f() { posix_spawn(&p, x, 0, 0, argv, environ); }|internal/mcp/cmdmirror/runner.cc|1|internal/mcp/cmdmirror/runner.cc:LAST: reads the process environment'
  'environ declared|extern char** environ;|internal/setup/credentials.cc|1|internal/setup/credentials.cc:LAST: reads the process environment'
  'FromProcess below the entries|auto e = base::Environment::FromProcess();|internal/cli/root.cc|1|internal/cli/root.cc:LAST: takes the process environment'
  'FromProcess in a header|inline auto e() { return base::Environment::FromProcess(); }|internal/cmdcore/flags.h|1|internal/cmdcore/flags.h:LAST: takes the process environment'
  'the value read, not the process|void f(const base::Environment& env) { env.Get("HOME"); hooks.getenv("X"); }|internal/config/config.cc|0|'
  'words that only look alike|// the environ(ment) of getenv("X")|internal/config/config.cc|0|'
  'the reader reads the process|void f() { getenv("X"); }|internal/base/environment.cc|0|'
  'an entry takes the process environment|auto e = kelvrin::base::Environment::FromProcess();|cmd/kelvrin-onboard/main.cc|0|'
  'the server entry takes it|auto e = base::Environment::FromProcess();|internal/mcp/program.cc|0|'
  'a test may read the process|void f() { getenv("X"); base::Environment::FromProcess(); }|internal/config/config_test.cc|0|'
)

for c in "${cases[@]}"; do
  IFS='|' read -r name line file want_rc want_text <<<"$c"
  new_copy check-writes.sh
  if [ -n "$file" ]; then printf '%s\n' "$line" >>"$copy/$file"; fi
  expect_check "$name" check-writes.sh "$want_rc" "$want_text"
done
exit $failed
