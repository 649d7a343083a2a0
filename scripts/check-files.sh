#!/usr/bin/env bash
# Checks, on the built objects, that every file act of kelvrin's programs
# goes through the trusted file library (internal/trustedfs/), but for the
# few files that open what they are named (PATH_OPENERS below).
#
#   scripts/check-files.sh [BUILD_DIR]        # default: build/ of this tree
#   scripts/check-files.sh --objects LIST     # the objects LIST names, in
#                                             # the form of build-objects.sh
#
# It reads what the compiler made, not how the source is spelled: the
# objects are those the build feeds into the programs (scripts/build-objects.sh,
# as scripts/check-writes.sh reads them), and for each object the symbols it
# takes from elsewhere (nm -u). A macro, a function pointer, a wrapper the
# compiler inlined or a call split over lines references the same symbol as
# a plain call.
#
# A file act is anything that reaches a file through a name: opening,
# making, listing, reading a link, looking up a status, changing a mode,
# owner or time, renaming, linking or removing, whether the name is a path
# (open, stat, mkdir, unlink, fopen, opendir, realpath, ...) or a name in a
# folder held open (openat, fstatat, mkdirat, unlinkat, renameat, ...), and
# the same through the C++ library: the functions of std::filesystem (its
# path type, which only takes names apart, and absolute, which only puts
# the working folder in front, excepted) and a file stream or file buffer
# opened on a name (std::ifstream, std::ofstream, std::fstream,
# std::filebuf). So do the ways around those names: a named object the
# system keeps as a file (shm_open, sem_open, mq_open), a socket bound,
# connected or sent to at an address (bind, connect, sendto: a Unix
# socket's address is a path, and the family a call is given is not in
# the object), what a program started is made to open or where it starts
# (posix_spawn_file_actions_addopen, _addchdir), loading a library by its
# name (dlopen), finding a function by its name (dlsym, dlvsym: through
# RTLD_DEFAULT or a library's dependencies it reaches libc's open) and a
# raw system call (syscall: its number, which may be SYS_openat, is not in
# the object). So do glibc's own names of those calls (__open, __open64,
# _IO_fopen, ...), moving to a folder held open (fchdir: every name after
# it is taken from there), the mount calls that take a folder by its name
# or make one reachable (open_tree, fsopen, fspick, fsmount, fsconfig,
# move_mount, mount_setattr, pivot_root), io_uring (io_uring_*: a ring does
# any file act it is given), starting a program (execv, execve, execl,
# fexecve, posix_spawn, posix_spawnp, popen, system, ...: which program,
# and what a shell's command line names, is not in the object; a file that
# starts one, our own program too, is listed with its count below, as
# base/spawn.cc is) and the engine's open (sqlite3_open_v2, linked or asked
# of the loader). What acts on a descriptor already open (read,
# write, fstat, fchmod, ftruncate, flock) does not.
#
# The engine is loaded, and called through the table of its functions
# (sqldb::SqliteApi), whose calls name no symbol: a call of its open
# (open_v2) is read from the texts the objects were compiled from, each
# source and every header of the tree it read, past comments and string
# literals, and may be made only in the files ENGINE_OPENERS lists.
#
# What the check cannot see, one line each:
# - a file a loaded library opens by itself (the engine's journal, a
#   library's own configuration, the loader's search for a library);
# - a name built at run time: which file a listed call opens, which
#   program it starts, which system call syscall makes;
# - a call of the engine's open whose name a macro pastes together
#   (open_##v2), the one form of it read from the text and not the object;
# - code outside the objects the build feeds into the programs (inline
#   assembly's system calls, a library linked whole that makes its own
#   file acts) and test code.
#
# The trusted file library does every file act the programs do on the
# user's files and their own: the one walk checks each folder on the way,
# and trustedfs::Folder does each act relative to the folder it checked
# (folder.h). So only its files may make one; any other file does it
# through trustedfs::Folder (or a function of the library that holds one),
# or is one of the few that open what they are named, each listed below
# with what it opens and the calls it makes for that, counted: each
# reference to a listed call in the compiled file is one more file act, so
# the count is what the file may do, and one more (a second open, of
# another name) fails. An entry of the list whose file no longer makes a
# file act, or a listed call fewer times, fails too: the list stays what
# is true of the code.
#
# The library's functions take the folder they act in as the
# trustedfs::Folder the walk checked. A few, its own, take a descriptor (a
# plain int) for it instead: outside the library a call of one (a function
# of the library with an int among its parameters and no Folder, of which
# it is no member) fails, whatever it is given, since a descriptor
# (AT_FDCWD, the working folder, or a folder opened by path) was never
# checked. And the library loader's lookup
# (base::Library, whose libraries link libc) may not be asked for a file
# act: a file that asks it for a function, by a name that is a file act's
# among its strings or the string literals of its source, fails.
#
# A failure names the source, the line where the name first appears in it
# (when it does) and the symbol or the name asked for. Exit status: 0 when every file act is the
# library's or a listed file's, 1 otherwise, 2 when there is no build to
# read.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

# The trusted file library: its objects make every file act.
LIBRARY='internal/trustedfs/'
# The files that open what they are named, outside the library: each with
# the calls it may make (SYMBOL=COUNT: the symbol and how many references
# to it the compiled file holds, no more and no fewer) and what they open.
# Any other file act there fails as it would anywhere, and so does one more
# reference to a listed call (a second open of another name).
PATH_OPENERS='
internal/base/library.cc          dlopen=1,dlsym=1                     the library loader: the engine, libcurl, libcrypto, libsecret and libarchive, by their names, and their functions (their names are checked where they are asked for)
internal/base/spawn.cc            posix_spawn_file_actions_addopen=1,posix_spawn=1  /dev/null, for the standard streams of a program it starts; and the program a caller names, started in a group of its own (the kelvrin program cmdmirror/runner.cc found, and the server program (/proc/self/exe) that query_workers.cc starts as a worker running client SQL)
internal/localdata/import.cc      open=1                               the file to import, named on the command line
internal/mcp/cmdmirror/runner.cc  access=1,readlink=1,realpath=1,stat=2  the kelvrin program it runs, looked for beside its own executable (/proc/self/exe) and on PATH (started through base/spawn.cc)
internal/selfupdate/background.cc posix_spawn=1                        its own executable, started in the background to update itself
internal/setup/credentials.cc     posix_spawnp=1                       xdg-open, found on PATH, to show the sign-in page in the browser
internal/mcp/http.cc              bind=1                               the loopback address the HTTP transport listens on (an asio tcp acceptor: an internet socket, no path)
internal/mcp/http_sessions.cc     _ZNSt13basic_filebufIcSt11char_traitsIcEE4openEPKcSt13_Ios_Openmode=1  /dev/urandom, the random bytes of a session id
internal/onboarding/command.cc    open=1                               its own executable (/proc/self/exe), whose digest the plan names
internal/onboarding/documents.cc  open=1                               the plan and evidence files named by -plan and -evidence
internal/selfupdate/release.cc    readlink=1,realpath=1                its own executable (/proc/self/exe), and the name the system gives a walked folder (/proc/self/fd/N) or the program path, for messages
internal/sqldb/sqlite_api.cc      sqlite3_open_v2=1                    the engine'"'"'s open, asked of the loader for the table of its functions (who calls it: ENGINE_OPENERS below)
'
# The files that open a database by its name through the engine's table
# (sqldb::SqliteApi::open_v2, the engine's sqlite3_open_v2, loaded): each
# with how many calls of it its text holds, no more and no fewer, and what
# it opens. Every other database is opened through them.
ENGINE_OPENERS='
internal/sqldb/conn.cc         1  the database a DatabasePlace holds (db_place.h), by the name it gives the engine under its own file system, or a read-only URI of that name
internal/sqldb/builtin_function.cc  2  ":memory:", a database of no file (the probe of the engine'"'"'s function records); the second names the open only for where the engine'"'"'s library lies
internal/sqldb/sqlite_api.cc   1  none: it fills the table with the engine'"'"'s open (asked of the loader, sqlite3_open_v2=1 above)
'
# A call of the engine's open in a text, past comments and string
# literals: through the table, or the engine's own functions by name.
ENGINE_OPEN='([.]|->|::)[[:space:]]*open_v2([^A-Za-z0-9_]|$)|(^|[^A-Za-z0-9_])sqlite3_open(16|_v2)?[[:space:]]*[(]'
# What finds a function by its name at run time: the loader's lookup. The
# names asked of it are the texts of the files that call it, and none may
# be a file act's (through a library's dependencies it reaches libc's).
LOOKUP='^_ZN7kelvrin4base7Library6SymbolEPKc$'

# shellcheck source=scripts/read-objects.sh
source "$here/read-objects.sh"
build_dir=""
[ "${1:-}" = --objects ] || build_dir="$(cd "${1:-$root/build}" 2>/dev/null && pwd || true)"
read_objects check-files "$@"

# The library's functions as the rest of the code calls them, demangled
# ("MANGLED<TAB>DEMANGLED"): one that takes a plain int and no Folder takes
# a descriptor for the folder it acts in, one the caller opened (or
# AT_FDCWD, the working folder), which the library never checked.
tables="$(mktemp -d)"
trap 'rm -rf "$tables"' EXIT
library_syms="$(awk '$2 ~ /^_ZN(K)?7kelvrin9trustedfs/ { print $2 }' <<<"$undefined" | sort -u)"
paste <(printf '%s\n' "$library_syms") <(printf '%s\n' "$library_syms" | c++filt) >"$tables/library_calls"

# How many times each object of a listed file references each symbol it
# takes from elsewhere ("OBJECT<TAB>SYMBOL<TAB>COUNT"): one relocation for
# each call or use the compiler made, in code and data (not debug data).
# And the texts of each file that asks the loader for a function: its
# strings and the string literals of its source ("OBJECT<TAB>TEXT").
while IFS=$'\t' read -r object _ src _; do
  case "$PATH_OPENERS" in *$'\n'"$src "*) ;; *) continue ;; esac
  readelf -rW -- "$object" | awk -v obj="$object" '
    /^Relocation section/ { skip = ($3 ~ /debug|eh_frame/); next }
    !skip && NF >= 5 && $3 ~ /^R_/ { n[$5]++ }
    END { for (s in n) print obj "\t" s "\t" n[s] }'
done <<<"$list" >"$tables/references"
for object in $(awk -v re="$LOOKUP" '$2 ~ re { print $1 }' <<<"$undefined" | sort -u); do
  src="$(awk -F'\t' -v o="$object" '$1 == o { print $3; exit }' <<<"$list")"
  {
    strings -a -- "$object"
    [ ! -f "$root/$src" ] || grep -o '"[A-Za-z0-9_]*"' -- "$root/$src" | tr -d '"'
  } | grep -xE '[A-Za-z_][A-Za-z0-9_]*' | sort -u | sed "s#^#$object\t#"
done >"$tables/lookup_texts"

report="$(awk -v list="$list" -v library="$LIBRARY" -v openers="$PATH_OPENERS" -v whole="$whole" \
  -v tables="$tables" -v lookup="$LOOKUP" '
BEGIN {
  n = split(list, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    unit[f[1]] = f[2]; source[f[1]] = f[3]
  }
  n = split(openers, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, /[ \t]+/)
    if (f[1] == "") continue
    opener[f[1]] = 1; order[++listed] = f[1]
    m = split(f[2], calls, ",")
    for (j = 1; j <= m; j++) {
      split(calls[j], c, "=")
      allowed[f[1], c[1]] = c[2] + 0
      allowed_list[f[1]] = allowed_list[f[1]] " " c[1]
    }
  }
  while ((getline row < (tables "/references")) > 0) { split(row, f, "\t"); refs[f[1], f[2]] = f[3] }

  # By a path, or by a name in a folder held open; the 64-bit, fortified
  # and older stat forms are the same calls under other names.
  c_syms = "^(open|open64|openat|openat64|__open_2|__open64_2|__openat_2|__openat64_2|creat|creat64"
  # The names glibc gives the same calls too.
  c_syms = c_syms "|__open|__open64|__open_nocancel|__open64_nocancel|__statfs|__mq_open_2"
  c_syms = c_syms "|_IO_fopen|_IO_file_fopen|_IO_file_open|_IO_popen|_IO_proc_open"
  c_syms = c_syms "|fopen|fopen64|freopen|freopen64|tmpfile|tmpfile64|open_by_handle_at|name_to_handle_at"
  c_syms = c_syms "|opendir|fdopendir|scandir|scandir64|scandirat|scandirat64|nftw|nftw64|ftw|ftw64|glob|glob64|fts_open|fts64_open"
  c_syms = c_syms "|mkdir|mkdirat|mkfifo|mkfifoat|mknod|mknodat|__xmknod|__xmknodat"
  c_syms = c_syms "|mkstemp|mkstemp64|mkstemps|mkstemps64|mkostemp|mkostemp64|mkostemps|mkostemps64|mkdtemp|mktemp|tmpnam|tmpnam_r|tempnam"
  c_syms = c_syms "|unlink|unlinkat|rmdir|remove|rename|renameat|renameat2|link|linkat|symlink|symlinkat"
  c_syms = c_syms "|readlink|readlinkat|__readlink_chk|__readlinkat_chk|realpath|__realpath_chk|canonicalize_file_name"
  c_syms = c_syms "|stat|stat64|lstat|lstat64|fstatat|fstatat64|__xstat|__lxstat|__fxstatat|__xstat64|__lxstat64|__fxstatat64|statx"
  c_syms = c_syms "|statfs|statfs64|statvfs|statvfs64|pathconf|access|faccessat|euidaccess|eaccess"
  c_syms = c_syms "|chmod|fchmodat|lchmod|chown|lchown|fchownat|truncate|truncate64|utime|utimes|utimensat|lutimes|futimesat"
  c_syms = c_syms "|getxattr|lgetxattr|setxattr|lsetxattr|removexattr|lremovexattr|listxattr|llistxattr"
  c_syms = c_syms "|inotify_add_watch|fanotify_mark|chdir|fchdir|chroot|mount|umount|umount2|swapon|swapoff|acct"
  # The mount calls that take a folder by its name or make one reachable.
  c_syms = c_syms "|open_tree|fsopen|fspick|fsmount|fsconfig|move_mount|mount_setattr|pivot_root"
  # A program started: its file, or a shell given a command line, by a
  # name (what is run, and what a command line names, is not in the
  # object).
  c_syms = c_syms "|execv|execve|execvp|execvpe|execl|execle|execlp|execveat|fexecve|posix_spawn|posix_spawnp|popen|system"
  # The open of the engine, linked (the programs load it: sqlite_api.h), or
  # asked of the loader.
  c_syms = c_syms "|sqlite3_open|sqlite3_open16|sqlite3_open_v2"
  # Named objects the system keeps as files (/dev/shm, /dev/mqueue).
  c_syms = c_syms "|shm_open|shm_unlink|sem_open|sem_unlink|mq_open|mq_unlink"
  # A socket bound, connected or sent to at an address: a Unix socket
  # address is a path, made or opened, and which address family a call is
  # given is not in the object.
  c_syms = c_syms "|bind|connect|sendto"
  # What a program started is made to open, or where it is made to start.
  c_syms = c_syms "|posix_spawn_file_actions_addopen|posix_spawn_file_actions_addchdir|posix_spawn_file_actions_addchdir_np"
  # A library loaded by its name, a function found by its name (any file
  # act, through RTLD_DEFAULT or a library that links libc), and a raw
  # system call (its number, which may be any file act, is not in the
  # object).
  c_syms = c_syms "|dlopen|dlmopen|dlsym|dlvsym|syscall)$"
  # std::filesystem (and its older experimental form), but for what only
  # takes a name apart or puts the working folder in front of it.
  fs_prefix = "^_ZNK?St(10filesystem|12experimental10filesystem2v1)(7__cxx11)?"
  fs_lexical = fs_prefix "(4path|16filesystem_error|8absolute)"
  # A file buffer or stream opened on a name: open, or a constructor that
  # takes the name.
  stream_syms = "^_ZNSt(13basic_filebuf|14basic_ifstream|14basic_ofstream|13basic_fstream)I[cw]St11char_traitsI[cw]EE(4open|C[12]E(PK|RK))"
  # io_uring through liburing: a ring does any file act it is given.
  uring_syms = "^_*io_uring_"

  # The library function that takes a descriptor for the folder it acts
  # in: a plain int among the parameters of its name, demangled, once the
  # template arguments (and the function types among them) are taken out,
  # where no Folder is given (a function of a Folder, or one given a
  # Folder, acts in that folder; an int beside it is a file already open).
  while ((getline row < (tables "/library_calls")) > 0) {
    split(row, f, "\t")
    name = f[2]
    while (gsub(/<[^<>]*>/, "", name)) {}
    at = index(name, "(")
    if (at == 0 || name ~ /^kelvrin::trustedfs::Folder::/) continue
    params = substr(name, at + 1)
    sub(/\)[^)]*$/, "", params)
    m = split(params, p, ", ")
    folder = 0; descriptor = 0
    for (j = 1; j <= m; j++) {
      if (p[j] == "kelvrin::trustedfs::Folder const&") folder = 1
      if (p[j] == "int") descriptor = 1
    }
    if (descriptor && !folder) by_descriptor[f[1]] = 1
  }
  # The names a file act goes by, as the loader would be asked for them.
  while ((getline row < (tables "/lookup_texts")) > 0) {
    split(row, f, "\t")
    if (f[2] ~ c_syms) asked[f[1], f[2]] = 1
  }
}
function fail(obj, sym, kind, extra) {
  key = source[obj] SUBSEP sym SUBSEP kind
  if (key in done) return
  done[key] = 1
  print source[obj] "\037" sym "\037" kind "\037" extra
}
{
  obj = $1; sym = $2
  if (!(obj in unit)) next
  inside = index(source[obj], library) == 1
  if (sym in by_descriptor) {
    if (!inside) fail(obj, sym, "descriptor")
    next
  }
  if (sym ~ lookup && !inside) {
    for (k in asked) {
      split(k, a, SUBSEP)
      if (a[1] != obj) continue
      # A listed file may ask for what it is listed for (the engine table
      # its open).
      if ((source[obj], a[2]) in allowed) { seen[obj, a[2]] = 1; acts[source[obj]] = 1; continue }
      fail(obj, a[2], "lookup")
    }
  }
  if (!(sym ~ c_syms || (sym ~ (fs_prefix "[0-9]") && sym !~ fs_lexical) || sym ~ stream_syms || sym ~ uring_syms)) next
  acts[source[obj]] = 1
  if (inside) next
  if ((source[obj], sym) in allowed) {
    seen[obj, sym] = 1
    count = refs[obj, sym] + 0
    if (count != allowed[source[obj], sym]) fail(obj, sym, "count", count " " allowed[source[obj], sym])
    next
  }
  fail(obj, sym, "act")
}
END {
  # A listed call the file no longer makes.
  for (obj in source) {
    if (!(source[obj] in opener)) continue
    m = split(allowed_list[source[obj]], calls, " ")
    for (j = 1; j <= m; j++)
      if (calls[j] != "" && !((obj, calls[j]) in seen) && (source[obj] in acts))
        fail(obj, calls[j], "count", "0 " allowed[source[obj], calls[j]])
  }
  if (!whole) exit
  for (i = 1; i <= listed; i++)
    if (!(order[i] in acts)) print order[i] "\037\037unlisted\037"
}
' <<<"$undefined")"

# The texts the objects were compiled from, from the source root: each
# source and every header of the tree it read (the build's record, ninja
# -t deps, or the compiler's .d file). Each call of the engine's open in
# them, outside the files listed for it, fails ("FILE<US>LINE<US>engine").
texts() {
  local object srcf depfile
  local -a by_ninja=()
  while IFS=$'\t' read -r object _ srcf depfile; do
    echo "$srcf"
    if [ "${depfile:--}" = - ]; then
      [ -z "$build_dir" ] || by_ninja+=("${object#"$build_dir"/}")
    elif [ -f "$depfile" ]; then
      tr -s ' \\\n' '\n\n\n' <"$depfile" | sed '1d;/^$/d;/:$/d'
    fi
  done <<<"$list"
  if [ "${#by_ninja[@]}" -gt 0 ]; then
    printf '%s\0' "${by_ninja[@]}" | xargs -0 ninja -C "$build_dir" -t deps | awk 'NF == 1 && /^[ \t]/ { print $1 }'
  fi
}
texts | sort -u | while IFS= read -r t; do
  case "$t" in
    /*) printf '%s\n' "$t" ;;
    *) if [ -f "$root/$t" ]; then printf '%s\n' "$root/$t"; elif [ -n "$build_dir" ]; then printf '%s\n' "$build_dir/$t"; fi ;;
  esac
done | xargs -r realpath -ms --relative-to="$root" -- | grep -v '^\.\./' | sort -u |
  while IFS= read -r t; do [ ! -f "$root/$t" ] || printf '%s\n' "$t"; done >"$tables/texts"
engine_report="$(cd "$root" && awk -v re="$ENGINE_OPEN" -v openers="$ENGINE_OPENERS" -v whole="$whole" -v texts="$tables/texts" '
    BEGIN {
      ARGC = 1
      while ((getline t < texts) > 0) if (t != "") ARGV[ARGC++] = t
      if (ARGC == 1) ARGV[ARGC++] = "/dev/null"
      n = split(openers, rows, "\n")
      for (i = 1; i <= n; i++) {
        split(rows[i], f, /[ \t]+/)
        if (f[1] != "") { listed[f[1]] = f[2] + 0; order[++k] = f[1] }
      }
    }
    FNR == 1 { read[FILENAME] = 1 }
    /^[[:space:]]*#[[:space:]]*include/ { next }
    /^[[:space:]]*(\/\*|\*)/ { next }
    {
      text = $0
      gsub(/\\./, "", text)
      gsub(/"[^"]*"/, "\"\"", text)
      sub(/\/\/.*$/, "", text)
      while (match(text, re)) {
        calls[FILENAME]++
        if (!(FILENAME in first)) first[FILENAME] = FNR
        text = substr(text, RSTART + RLENGTH)
      }
    }
    END {
      for (file in calls) {
        if (!(file in listed)) print file "\037" first[file] "\037engine\037"
        else if (calls[file] != listed[file]) print file "\037" first[file] "\037engine_count\037" calls[file] " " listed[file]
      }
      for (i = 1; i <= k; i++) {
        file = order[i]
        if ((file in read) && !(file in calls)) print file "\037\037engine_count\0370 " listed[file]
        else if (whole && !(file in read)) print file "\037\037engine_unlisted\037"
      }
    }')"
[ -z "$engine_report" ] || report="$report${report:+$'\n'}$engine_report"

[ -n "$report" ] || exit 0

# The first line of SOURCE, past comments and string literals, that holds
# a match of one of the patterns, tried in turn: each a call to it first,
# then any use.
first_line() {
  local source="$1" pattern form line
  shift
  [ -f "$root/$source" ] || return 0
  for pattern in "$@"; do
    for form in '[[:space:]]*[(]' '([^A-Za-z0-9_]|$)'; do
      line="$(awk -v re="(^|[^A-Za-z0-9_])($pattern)$form" '
        /^[[:space:]]*#[[:space:]]*include/ { next }
        /^[[:space:]]*(\/\*|\*)/ { next }
        {
          text = $0
          gsub(/\\./, "", text)
          gsub(/"[^"]*"/, "\"\"", text)
          gsub(/'"'"'[^'"'"']*'"'"'/, "0", text)
          sub(/\/\/.*$/, "", text)
          if (text ~ re) { print NR; exit }
        }' "$root/$source")"
      [ -z "$line" ] || { echo "$line"; return 0; }
    done
  done
}

# Each finding with the line where its name first appears in the source,
# by source and line.
while IFS=$'\037' read -r source what kind extra; do
  case "$kind" in
    unlisted)
      echo "$source: listed in PATH_OPENERS of scripts/check-files.sh, but makes no file act: take it off the list"
      continue ;;
    engine)
      echo "$source:$what: opens a database by its name through the engine outside the database's place (open it through sqldb::Conn::Open with a DatabasePlace, or list the file with what it opens in ENGINE_OPENERS of scripts/check-files.sh): open_v2"
      continue ;;
    engine_count)
      echo "$source:${what:+$what:} calls the engine's open ${extra%% *} times, where ENGINE_OPENERS of scripts/check-files.sh lists ${extra##* } (a change to what the file opens changes its entry)"
      continue ;;
    engine_unlisted)
      echo "$source: listed in ENGINE_OPENERS of scripts/check-files.sh, but is no source of the programs: take it off the list"
      continue ;;
    lookup)
      line="$(grep -n -F "\"$what\"" -- "$root/$source" 2>/dev/null | head -n1 | cut -d: -f1)"
      echo "$source:${line:+$line:} asks the library loader for the file act $what by its name (do it through trustedfs::Folder)"
      continue ;;
  esac
  name="$(printf '%s\n' "$what" | c++filt)"
  word="${name%%(*}"
  # An operator or a destructor: looked for by its class.
  case "${word##*::}" in operator* | \~*) word="${word%::*}" ;; esac
  word="${word##*::}"
  # The names the source calls it by.
  case "$what" in
    _ZN*St*basic_*stream* | _ZN*St*basic_filebuf*)
      words=('(i|o)?fstream|(w)?filebuf' 'open') ;;
    _ZN*filesystem*)
      case "$word" in
        status) words=("(filesystem|fs)::(status|exists|is_[a-z_]+)" 'status|exists|is_[a-z_]+') ;;
        symlink_status) words=("(filesystem|fs)::(symlink_status|is_symlink)" 'symlink_status|is_symlink') ;;
        *) words=("(filesystem|fs)::$word" "$word") ;;
      esac ;;
    *)
      # open64, __open_2, __xstat64, __readlink_chk: the call written open,
      # stat, readlink.
      plain="$word"
      plain="${plain#__}"
      plain="${plain%_chk}"
      plain="${plain%_2}"
      plain="${plain%64}"
      case "$plain" in xstat | lxstat | fxstatat | xmknod | xmknodat) plain="${plain#x}"; plain="${plain/#fx/f}"; plain="${plain/#lx/l}" ;; esac
      words=("$word" "$plain") ;;
  esac
  # A name the source cannot spell plainly is not looked for.
  case "$word" in *[!A-Za-z0-9_]*) words=() ;; esac
  line="$(first_line "$source" ${words[@]+"${words[@]}"})"
  case "$kind" in
    descriptor)
      echo "$source:${line:+$line:} gives the trusted file library a descriptor it did not check (a folder or file opened elsewhere, or AT_FDCWD): give it the trustedfs::Folder to act in: $name" ;;
    count)
      echo "$source:${line:+$line:} references $name ${extra%% *} times, where PATH_OPENERS of scripts/check-files.sh lists ${extra##* } (any other file act goes through trustedfs::Folder; a change to what the file opens changes its entry)" ;;
    *)
      echo "$source:${line:+$line:} acts on a file by its name outside the trusted file library (do it through trustedfs::Folder, or list the file with what it opens in PATH_OPENERS of scripts/check-files.sh): $name" ;;
  esac
done <<<"$report" | LC_ALL=C sort -t: -k1,1 -k2,2n >&2
exit 1
