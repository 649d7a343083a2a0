#!/usr/bin/env bash
# Checks, on the built objects, that nothing kelvrin's programs are built
# from writes to standard output or standard error around the terminal
# filter, nor reads the process environment around the environment value.
#
#   scripts/check-writes.sh [BUILD_DIR]        # default: build/ of this tree
#   scripts/check-writes.sh --objects LIST     # the objects LIST names, in
#                                              # the form of build-objects.sh
#
# It reads what the compiler made, not how the source is spelled: the
# objects are those the build feeds into the programs (scripts/build-objects.sh:
# every object of every library they link, whatever folder or file name it
# comes from, and no object of a test program), and for each object the
# symbols it takes from elsewhere (nm -u) and the texts it holds (its
# strings, and the string literals of its source, which the compiler may
# have folded into instructions). A macro, a function pointer, a stream kept
# in a variable or a call split over lines references the same symbol as a
# plain call.
#
# Every byte kelvrin's programs write to a standard stream passes the one
# terminal filter (textfmt::TerminalFilter): through the command framework's
# writers (command/writer.h), through std::cout and std::cerr behind each
# program's StandardStreamsGuard (textfmt/terminal_guard.h), or through the
# MCP server's stdio writer. So only those files (STREAM_OWNERS) may
#   - name the C streams stdout and stderr, std::clog or the wide streams, or
#     call what writes to them without naming them (printf, puts, putchar,
#     perror, err, warn, error and their kin);
#   - name a standard stream or the terminal by its path (/dev/stdout,
#     /dev/stderr, /dev/tty, /dev/fd/1, /proc/self/fd/2, ...).
# A symbol cannot tell which descriptor a call writes to, so the calls that
# write to a descriptor (write, writev, pwrite, dprintf, vdprintf, send,
# sendfile, splice, syscall, fdopen, a stdio_filebuf on a descriptor, and
# base::WriteAll and base::CopyAll, which write every byte to one) are each
# the right of the few files that write to a file or socket of their own
# (DESCRIPTOR_WRITERS below, with what each writes to); a descriptor write
# anywhere else fails, whatever its descriptor.
#
# Likewise each program reads its environment once, where it starts, into a
# base::Environment that it hands down: only internal/base/environment.cc
# references getenv, secure_getenv or environ (or names
# /proc/self/environ), and only the programs' entries (cmd/*/ and
# internal/mcp/program.cc, kelvrin-mcp's) call Environment::FromProcess.
# Anything else takes the value (or the one setting it needs) as a
# parameter.
#
# A failure names the source, the line where the name first appears in it
# (when it does), the rule and the symbol or text. Exit status: 0 when no
# such reference exists, 1 otherwise, 2 when there is no build to read.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

# The files that own a standard stream.
STREAM_OWNERS='
internal/command/writer.cc
internal/textfmt/terminal_guard.cc
internal/mcp/stdio.cc
'
# The files that write to a descriptor of their own, and what it is.
DESCRIPTOR_WRITERS='
internal/base/fd.cc                WriteAll and CopyAll themselves
internal/trustedfs/atomic_file.cc    the temporary file it writes and renames
internal/trustedfs/in_place_write.cc the file it writes in place
internal/client/cache_folder.cc    the temporary file of a cache entry it writes and renames
internal/mcp/stdio.cc              kelvrin-mcp standard output, its one stream owner
internal/mcp/http.cc               the HTTP transport: sockets and the wake-up of its loop
internal/mcp/http_conn.cc          the HTTP transport: the connection socket
internal/mcp/program.cc            the pipe that hands a signal to the server loop
internal/mcp/query_workers.cc      the socket to a query worker: the requests it is sent
internal/mcp/query_worker.cc       a query worker'"'"'s socket to the server: its replies
internal/localdata/import.cc       the file it imports, read through a stdio stream
internal/onboarding/terminal.cc    the pipe through which a caught signal wakes a prompt
internal/selfupdate/activate.cc    the new executable it copies into place
internal/selfupdate/stage.cc       the release it stages
internal/setup/feedback.cc         the feedback log
internal/toolkit/cbtemplate.cc     the files the generator writes
'
ENV_READER='internal/base/environment.cc'

# shellcheck source=scripts/read-objects.sh
source "$here/read-objects.sh"
read_objects check-writes "$@"
# The texts that name a path under /dev or /proc: the lines of each source
# that hold a string literal ("SOURCE<TAB>LINE<TAB>TEXT"), then the object's
# own strings ("OBJECT<TAB>0<TAB>TEXT").
sources=()
while IFS=$'\t' read -r _ _ source _; do
  [ -f "$root/$source" ] && sources+=("$source")
done <<<"$list"
texts="$(
  if [ "${#sources[@]}" -gt 0 ]; then
    (cd "$root" && printf '%s\0' "${sources[@]}" | xargs -0 grep -Hn -E '"[^"]*/(dev|proc)/' -- |
      sed 's/^\([^:]*\):\([0-9]*\):/\1\t\2\t/') || true
  fi
  printf '%s\0' "${objects[@]}" | xargs -0 strings -a -f -- | grep -E '/(dev|proc)/' |
    sed 's/^\(.*\.o\): /\1\t0\t/' || true
)"

report="$(awk -v list="$list" -v owners="$STREAM_OWNERS" -v writers="$DESCRIPTOR_WRITERS" \
  -v env_reader="$ENV_READER" -v texts="$texts" '
BEGIN {
  n = split(list, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    unit[f[1]] = f[2]; source[f[1]] = f[3]; object_of[f[3]] = f[1]
  }
  n = split(owners, rows, "\n")
  for (i = 1; i <= n; i++) if (rows[i] != "") owner[rows[i]] = 1
  n = split(writers, rows, "\n")
  for (i = 1; i <= n; i++) { split(rows[i], f, /[ \t]+/); if (f[1] != "") writer[f[1]] = 1 }

  stream_syms = "^(stdout|stderr|_IO_2_1_stdout_|_IO_2_1_stderr_|_ZSt4clog|_ZSt5wcout|_ZSt5wcerr|_ZSt5wclog"
  stream_syms = stream_syms "|printf|vprintf|wprintf|vwprintf|__printf_chk|__vprintf_chk|__wprintf_chk|__vwprintf_chk"
  stream_syms = stream_syms "|puts|putchar|putchar_unlocked|putwchar|putwchar_unlocked|perror|psignal|psiginfo"
  stream_syms = stream_syms "|err|errx|verr|verrx|warn|warnx|vwarn|vwarnx|error|error_at_line|herror|ctermid)$"
  fd_syms = "^(write|writev|pwrite|pwrite64|pwritev|pwritev64|pwritev2|pwritev64v2|dprintf|vdprintf|__dprintf_chk|__vdprintf_chk"
  fd_syms = fd_syms "|send|sendto|sendmsg|sendmmsg|sendfile|sendfile64|splice|vmsplice|tee|copy_file_range|syscall|fdopen"
  fd_syms = fd_syms "|_ZN7kelvrin4base8WriteAllE.*|_ZN7kelvrin4base7CopyAllE.*|_ZN9__gnu_cxx13stdio_filebuf.*)$"
  env_syms = "^(getenv|secure_getenv|__secure_getenv|environ|__environ|_environ)$"
  from_process = "^_ZN7kelvrin4base11Environment11FromProcessE"
  stream_path = "/dev/(tty|stdout|stderr|console|pts)|/dev/fd/[12]([^0-9]|$)|/proc/[^/]*/fd/[12]([^0-9]|$)"
  env_path = "/proc/[^/]*/environ"

  n = split(texts, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    obj = f[1]; line = f[2]; text = substr(rows[i], length(f[1]) + length(f[2]) + 3)
    if (line != 0) {
      obj = object_of[obj]
      # Only what stands in a string literal, not in a comment.
      sub(/\/\/.*$/, "", text)
      if (text !~ /"[^"]*\/(dev|proc)\//) continue
    }
    if (text ~ stream_path && !(source[obj] in owner))
      fail(obj, line, "names a standard stream or the terminal by its path, around the terminal filter", text)
    if (text ~ env_path && source[obj] != env_reader)
      fail(obj, line, "reads the process environment outside base::Environment (take the value instead)", text)
  }
}
function fail(obj, line, message, what) {
  key = obj SUBSEP message
  if (key in done) return
  done[key] = 1
  print source[obj] "\037" line "\037" message "\037" what
}
{
  obj = $1; sym = $2
  if (!(obj in unit)) next
  if (sym ~ stream_syms && !(source[obj] in owner))
    fail(obj, "", "writes to a standard stream around the terminal filter", sym)
  if (sym ~ fd_syms && !(source[obj] in writer))
    fail(obj, "", "writes to a descriptor, and is not one of the files that write to their own (DESCRIPTOR_WRITERS of scripts/check-writes.sh)", sym)
  if (sym ~ env_syms && source[obj] != env_reader)
    fail(obj, "", "reads the process environment outside base::Environment (take the value instead)", sym)
  if (sym ~ from_process && unit[obj] !~ /^cmd\// && source[obj] != "internal/mcp/program.cc")
    fail(obj, "", "takes the process environment outside a program'"'"'s entry (take the value instead)", sym)
}
' <<<"$undefined")"

[ -n "$report" ] || exit 0
# Each finding with the line where its name first appears in the source.
while IFS=$'\037' read -r source line message what; do
  name="$(printf '%s\n' "$what" | c++filt)"
  if [ -z "$line" ] && [ -f "$root/$source" ]; then
    word="${name%%(*}"
    word="${word##*::}"
    line="$(grep -n -w -- "$word" "$root/$source" | grep -v '^[0-9]*:[[:space:]]*#[[:space:]]*include' | head -n1 | cut -d: -f1 || true)"
  fi
  [ "$line" = 0 ] && line=""
  echo "$source:${line:+$line:} $message: $name" >&2
done <<<"$report"
exit 1
