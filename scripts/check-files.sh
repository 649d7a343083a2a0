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
# std::filebuf). Loading a library by its name (dlopen) and a child's file
# opened by name (posix_spawn_file_actions_addopen) count too. What acts on
# a descriptor already open (read, write, fstat, fchmod, ftruncate, flock)
# and executing a program do not.
#
# The trusted file library does every file act the programs do on the
# user's files and their own: the one walk checks each folder on the way,
# and trustedfs::Folder does each act relative to the folder it checked
# (folder.h). So only its files may make one; any other file does it
# through trustedfs::Folder (or a function of the library that holds one),
# or is one of the few that open what they are named, each listed below
# with what it opens. An entry of the list whose file no longer makes a
# file act fails too, when the whole build is read: the list stays what is
# true of the code.
#
# A failure names the source, the line where the name first appears in it
# (when it does) and the symbol. Exit status: 0 when every file act is the
# library's or a listed file's, 1 otherwise, 2 when there is no build to
# read.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

# The trusted file library: its objects make every file act.
LIBRARY='internal/trustedfs/'
# The files that open what they are named, outside the library, and what
# that is.
PATH_OPENERS='
internal/base/library.cc          the library loader: the engine, libcurl, libcrypto, libsecret and libarchive, by their names
internal/base/spawn.cc            /dev/null, for the standard streams of a program it starts
internal/localdata/import.cc      the file to import, named on the command line
internal/mcp/cmdmirror/runner.cc  the kelvrin program it runs, looked for beside its own executable (/proc/self/exe) and on PATH
internal/mcp/http_sessions.cc     /dev/urandom, the random bytes of a session id
internal/onboarding/command.cc    its own executable (/proc/self/exe), whose digest the plan names
internal/onboarding/documents.cc  the plan and evidence files named by -plan and -evidence
internal/selfupdate/release.cc     its own executable (/proc/self/exe), and the name the system gives a walked folder (/proc/self/fd/N) or the program path, for messages
'

# shellcheck source=scripts/read-objects.sh
source "$here/read-objects.sh"
read_objects check-files "$@"

report="$(awk -v list="$list" -v library="$LIBRARY" -v openers="$PATH_OPENERS" -v whole="$whole" '
BEGIN {
  n = split(list, rows, "\n")
  for (i = 1; i <= n; i++) {
    split(rows[i], f, "\t")
    unit[f[1]] = f[2]; source[f[1]] = f[3]
  }
  n = split(openers, rows, "\n")
  for (i = 1; i <= n; i++) { split(rows[i], f, /[ \t]+/); if (f[1] != "") { opener[f[1]] = 1; order[++listed] = f[1] } }

  # By a path, or by a name in a folder held open; the 64-bit, fortified
  # and older stat forms are the same calls under other names.
  c_syms = "^(open|open64|openat|openat64|__open_2|__open64_2|__openat_2|__openat64_2|creat|creat64"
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
  c_syms = c_syms "|inotify_add_watch|chdir|chroot|dlopen|dlmopen|posix_spawn_file_actions_addopen)$"
  # std::filesystem (and its older experimental form), but for what only
  # takes a name apart or puts the working folder in front of it.
  fs_prefix = "^_ZNK?St(10filesystem|12experimental10filesystem2v1)(7__cxx11)?"
  fs_lexical = fs_prefix "(4path|16filesystem_error|8absolute)"
  # A file buffer or stream opened on a name: open, or a constructor that
  # takes the name.
  stream_syms = "^_ZNSt(13basic_filebuf|14basic_ifstream|14basic_ofstream|13basic_fstream)I[cw]St11char_traitsI[cw]EE(4open|C[12]E(PK|RK))"
}
function fail(obj, sym) {
  key = source[obj] SUBSEP sym
  if (key in done) return
  done[key] = 1
  print source[obj] "\037" sym
}
{
  obj = $1; sym = $2
  if (!(obj in unit)) next
  if (!(sym ~ c_syms || (sym ~ (fs_prefix "[0-9]") && sym !~ fs_lexical) || sym ~ stream_syms)) next
  acts[source[obj]] = 1
  if (index(source[obj], library) == 1 || (source[obj] in opener)) next
  fail(obj, sym)
}
END {
  if (!whole) exit
  for (i = 1; i <= listed; i++)
    if (!(order[i] in acts)) print order[i] "\037"
}
' <<<"$undefined")"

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
while IFS=$'\037' read -r source what; do
  if [ -z "$what" ]; then
    echo "$source: listed in PATH_OPENERS of scripts/check-files.sh, but makes no file act: take it off the list"
    continue
  fi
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
  echo "$source:${line:+$line:} acts on a file by its name outside the trusted file library (do it through trustedfs::Folder, or list the file with what it opens in PATH_OPENERS of scripts/check-files.sh): $name"
done <<<"$report" | LC_ALL=C sort -t: -k1,1 -k2,2n >&2
exit 1
