#!/usr/bin/env bash
# Checks that nothing under internal/ and cmd/ writes to standard output or
# standard error around the terminal filter, nor reads the process
# environment around the environment value.
#
#   scripts/check-writes.sh [SOURCE_ROOT]
#
# Every byte kelvrin's programs write to a standard stream passes the one
# terminal filter (textfmt::TerminalFilter): through the command framework's
# writers (command/writer.h), through std::cout and std::cerr behind each
# program's StandardStreamsGuard (textfmt/terminal_guard.h), or through the
# MCP server's stdio writer. A stdio or descriptor write to those streams
# anywhere else (printf, puts, fputs/fwrite/fprintf/fputc to stdout or
# stderr, perror, std::clog, write or dprintf on 1, 2, STDOUT_FILENO or
# STDERR_FILENO) would put outside text on a terminal unescaped. Tests
# (*_test.cc, *_testing.*), fuzz/ and bench/ are exempt. A failure names the
# file, the line and the call. Exit status: 0 when no such write exists, 1
# otherwise.
#
# Likewise each program reads its environment once, where it starts, into a
# base::Environment that it hands down: getenv, secure_getenv and environ
# appear only in internal/base/environment.cc, and Environment::FromProcess
# is called only by the programs' entries (cmd/*/main.cc and
# internal/mcp/program.cc, kelvrin-mcp's). Anything else takes the value (or
# the one setting it needs) as a parameter.
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

# The files that own a standard stream.
ALLOWED='
internal/command/writer.cc
internal/textfmt/terminal_guard.cc
internal/mcp/stdio.cc
'

std='(stdout|stderr)'
fd='(1|2|STDOUT_FILENO|STDERR_FILENO)'
pattern="(^|[^[:alnum:]_.>])(std::)?(printf|puts|putchar|perror|vprintf)[[:space:]]*\\("
pattern+="|(^|[^[:alnum:]_])(std::)?(fprintf|vfprintf)[[:space:]]*\\([[:space:]]*${std}[[:space:]]*,"
pattern+="|(^|[^[:alnum:]_])(std::)?(fputs|fwrite|fputc|putc|fflush_unlocked|fwrite_unlocked)[[:space:]]*\\(.*,[[:space:]]*${std}[[:space:]]*\\)"
pattern+="|std::clog|std::wcout|std::wcerr"
pattern+="|(^|[^[:alnum:]_])(::)?(write|dprintf)[[:space:]]*\\([[:space:]]*${fd}[[:space:]]*,"

files=()
while IFS= read -r file; do
  case "$file" in
    *_test.cc | *_testing.h | *_testing.cc | */fuzz/* | */bench/*) continue ;;
  esac
  [[ "$ALLOWED" == *$'\n'"$file"$'\n'* ]] && continue
  files+=("$file")
done < <(find internal cmd -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)

status=0
# Reports each line of `files` that holds the pattern once comments and
# string literals are taken out of it (they hold no call): grep finds the
# lines that look like one, then the same test runs on the stripped line.
#   report PATTERN MESSAGE FILE...
report() {
  local pat="$1" message="$2"
  shift 2
  [ "$#" -gt 0 ] || return 0
  local hit file rest line code stripped
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    code="${rest#*:}"
    stripped="$(printf '%s\n' "$code" | sed -e 's#//.*$##' -e 's#"\([^"\\]\|\\.\)*"#""#g')"
    if printf '%s\n' "$stripped" | grep -qE "$pat"; then
      echo "$file:$line: $message: $code" >&2
      status=1
    fi
  done < <(grep -nHE "$pat" "$@" || true)
}

report "$pattern" "writes to a standard stream around the terminal filter" "${files[@]}"

# The process environment: read only by base::Environment, taken only by the
# programs' entries.
ENV_READER='internal/base/environment.cc'
env_pattern='(^|[^[:alnum:]_.>])(std::|::)?(getenv|secure_getenv)[[:space:]]*\('
env_pattern+='|(^|[^[:alnum:]_])(__)?environ([^[:alnum:]_]|$)'
from_process='(^|[^[:alnum:]_])FromProcess[[:space:]]*\('
readers=()
takers=()
while IFS= read -r file; do
  case "$file" in
    *_test.cc | *_testing.h | *_testing.cc | */fuzz/* | */bench/*) continue ;;
  esac
  [ "$file" = "$ENV_READER" ] && continue
  readers+=("$file")
  case "$file" in
    cmd/*/main.cc | internal/mcp/program.cc | internal/base/environment.h) continue ;;
  esac
  takers+=("$file")
done < <(find internal cmd -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)
report "$env_pattern" "reads the process environment outside base::Environment (take the value instead)" \
  "${readers[@]}"
report "$from_process" "takes the process environment outside a program's entry (take the value instead)" \
  "${takers[@]}"
exit "$status"
