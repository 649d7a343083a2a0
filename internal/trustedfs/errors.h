// How the file library's failures read and what a caller can ask of them.
// Every failure reads "<verb> <path>: <reason>" ("open /home/a/x: no such
// file or directory"). One that a system call ended carries its errno
// (ErrnoOf), and the causes a caller tells apart have names of their own
// (the sentinels below, asked with Is()); both survive any wrapping and
// retelling (Retold).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::trustedfs {

// "<verb> <path>: <the errno's text>", carrying `err` (see ErrnoOf); a
// missing name (ENOENT) is also Is() ErrNoSuchFile. `err` is read by the
// caller before it builds any text (an allocation may change errno). The
// library's own acts make these: outside it, an int given to the library
// counts as a descriptor it did not check (scripts/check-files.sh).
Error ErrnoError(std::string_view verb, std::string_view path, int err);
// The same with a reason worded by the caller in place of the errno's text
// (why a name could not be made, say): it carries `err` all the same, and
// is Is() `cause` too where one is given.
Error ErrnoError(std::string_view verb, std::string_view path, int err, std::string_view reason,
                 const Error& cause = Error());
// The errno that `err` (or an error it wraps) carries; 0 for no error and
// for one that no system call ended (a refusal, a limit).
int ErrnoOf(const Error& err);

// "open <path>: the folder changed while it was opened": the folder at
// `path` that was checked is not the one its name then gave to be held.
Error FolderChangedError(std::string_view path);

// Is() of every refusal of a file or link that another user may have
// planted (not a failure that a retry, or a sync, would mend).
const Error& ErrPlantedFile();
// `message`, refused as planted (Is() ErrPlantedFile).
Error PlantedError(std::string message);
// Is() of the refusal of a link found at a name that was to be opened
// without following it.
const Error& ErrLinkAtName();
// Is() of a name that is not there (ENOENT).
const Error& ErrNoSuchFile();
// Is() of what is not a regular file where one was to be opened.
const Error& ErrNotRegularFile();
// Is() of the causes of a way to a file that ends early (FilePlace::Find,
// file_place.h; Folder::Open):
//
// A name on the way that is not a folder, or a folder asked for
// (Folder::Open) that is something else.
const Error& ErrNotFolder();
// More links on the way than a walk follows (a loop of links).
const Error& ErrLinkLoop();
// A folder on the way, or the folder asked for, that this user cannot
// search (permission denied): nothing in it can be reached.
const Error& ErrCannotSearch();
// A folder that was to be made on the way could not be made, or was taken
// away each time before it could be entered.
const Error& ErrFolderNotMade();
// An open file that has no name (/dev/fd/N of a pipe, a socket, or a file
// removed while open): what the user gave is no file to read or write.
const Error& ErrUnnamedFile();

// Is() of the refusal of a file, or a folder on the way to one, that other
// users can write (by its mode, by a group that can hold another user, or
// through an ACL; see OthersCanWrite, path_trust.h): it is Is()
// ErrPlantedFile too, and its message ends with its own remedy (take that
// write away with chmod, or keep kelvrin's files elsewhere), so no other is
// added to it.
const Error& ErrWritableByOthers();

// Is() of a marker lock already held (see MarkLocked, file_lock.h).
const Error& ErrLockMarked();

// What a user refused over another user's file or folder on the way to
// their own (their HOME set to another's) is told to do instead: root (as
// sudo without -H runs) "run with your own HOME (sudo -H)", another user
// "set HOME to your own home folder".
std::string OwnHomeRemedy();
// `err` with that remedy added ("<message>; run with your own HOME (sudo
// -H)") where it refuses what another user can change (Is()
// ErrPlantedFile) and gives no remedy of its own (ErrWritableByOthers); any
// other error as it is.
Error WithOwnHomeRemedy(const Error& err);

// `path` as a word of a POSIX shell: as it is where it holds nothing but
// letters, digits and "/._-+,:@%=" (and does not begin with "-"), else in
// single quotes, so that a command copied from a message names exactly it.
std::string ShellWord(const std::string& path);

// `err`, an error of an act on a path shown as `shown` ("<verb> <shown>:
// <reason>", as the library's errors read), told of `given` instead, and
// with `verb` for its own where one is given: for a caller whose user
// named the file otherwise (through a link, or from another folder), or
// that did something else by the act. Its causes and errno stay; an error
// that does not read so stays as it is.
Error Retold(const Error& err, std::string_view shown, std::string_view given, std::string_view verb = {});

}  // namespace kelvrin::trustedfs
