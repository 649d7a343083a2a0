// Paths that only this user and root can change. Where a path leads is
// decided by every folder on the way and every symbolic link followed: a
// folder's owner can rename, remove and make names in it, a link's owner
// chose its target, and a folder that all users can write lets anyone
// make names in it unless it is sticky (then a name is renamed or removed
// only by its owner or the folder's). A path the program trusts with
// secrets, or writes them through, is therefore followed only while every
// folder on the way (of the path as written, of the working folder for a
// relative path, and of each link's target as it is followed) and every
// link is this user's or root's, and no such folder can be written by
// other users without being sticky (see OtherWriters). The rule is held by
// the program itself, whatever the system's protected_symlinks setting.
//
// The walk is made one name at a time from an open descriptor of the
// folder before (openat, never following a link by name, and fstat of what
// was opened), so what is checked is what is followed; it ends with the
// folder that holds the file open, for an open of the file relative to it.
// A walk for a write makes the folders that are missing from the folder
// before (mkdirat) and walks on into what it made, and every step of the
// write then acts relative to the folder the walk opened: nothing is
// looked up by name again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "internal/base/error.h"
#include "internal/trustedfs/errors.h"

namespace kelvrin::trustedfs {

// True for the owners the walk trusts: this user and root, the only ones
// who can change what only they can write.
bool ThisUserOrRoot(uid_t uid);

// The owner of a file as messages name it: the user's name, or "uid N"
// where the system knows no name for it.
std::string OwnerName(uid_t uid);
// The same with the uid first, as the file writer's errors name an owner:
// "uid 65534, nobody" (the uid alone where it has no name).
std::string OwnerText(uid_t uid);

// Who other than this user and root can write a file, or make, rename and
// remove names in a folder. A folder that another user can write is theirs
// as much as its owner's, unless it is sticky, and a file that another
// user can write holds what they chose: writable by all users; writable by
// its group where the group can hold another user; or writable by another
// user or such a group through an access ACL. A group cannot hold another
// user only when no user but this one and root is listed as its member in
// the group database and none has it as their primary group in the user
// database (a user's own private group, as a home of mode 0775
// alice:alice has it); a group whose members cannot all be read counts as
// one that can. Only what the databases list is seen: where users come
// from elsewhere (a directory service that the user database does not
// enumerate), a group that is only such a user's primary group is not
// seen as one that holds them. An ACL that cannot be read counts as one
// granting others write.
//
// A group's answer is read once per command (the user database is read
// once for all the groups asked of): ForgetGroupAnswers starts over, for a
// process that runs one command after another.
enum class OtherWriters {
  kNone,
  kAll,    // writable by all users
  kGroup,  // writable by its group, which can hold another user
  kAcl,    // writable by another user, or such a group, through its ACL
};
// Of the folder or file open as `fd` (O_PATH does), whose status is `st`.
OtherWriters OthersCanWrite(int fd, const struct stat& st);
// Whether the group `gid` can hold a user other than this one and root (as
// OtherWriters says).
bool GroupHoldsOtherUser(gid_t gid);
// Forgets the groups' answers, which are read again when next asked (the
// start of another command in the same process).
void ForgetGroupAnswers();
// How many times the user database was read to its end since the process
// began (for the tests of the bound above).
int UserDatabaseReads();

// The refusal of the regular file open as `fd` (status `st`, shown as
// `path`) that other users can write, or no error where none can:
//   "open <path>: the file (owned by <owner>) can be written by all users;
//    take that write away: chmod go-w <path>"
//   "... can be written by its group <group>, which other users can hold;
//    take that write away: chmod go-w <path>"
//   "... can be written by other users through its ACL; take that write
//    away: chmod go-w <path>"
// (Is() ErrWritableByOthers, and so ErrPlantedFile.)
Error WritableFileError(const std::string& path, int fd, const struct stat& st);
// The group's name as messages show it: its name, or "gid N".
std::string GroupName(gid_t gid);

// True when a link or file of `owner` in the folder open as `fd`, whose
// status is `folder`, is another user's in a shared folder: the folder is
// sticky and other users can write it (OthersCanWrite), and `owner` is
// neither this user nor the folder's owner.
bool ForeignInSharedFolder(int fd, const struct stat& folder, uid_t owner);

class Folder;
namespace detail {
class Walker;
}  // namespace detail

// Where a path leads, and whether the way there is trusted. The folder a
// walk ends in is held by the walk, open, for the library alone: a
// trustedfs::Folder is made of it (see FilePlace, file_place.h, for the
// checked folder, the name and the open file of a path), so that nothing
// outside the library acts on a descriptor that was never a checked
// folder's.
struct LinkWalk {
  LinkWalk() = default;
  LinkWalk(LinkWalk&& other) noexcept;
  LinkWalk& operator=(LinkWalk&& other) noexcept;
  LinkWalk(const LinkWalk&) = delete;
  LinkWalk& operator=(const LinkWalk&) = delete;
  ~LinkWalk();

  // How the walk ended: one outcome, whatever it was.
  enum class Outcome {
    // The last part was reached: the walk holds its folder, open (O_PATH),
    // `name` is its name there and `last` its own status (a link that was
    // not followed is itself).
    kReached,
    // Only the last part is missing: the walk holds its folder and `name`
    // is set; a file made there is made relative to that folder.
    kMissing,
    // A folder on the way is missing (or the path is empty): nothing is
    // open.
    kWayMissing,
    // A name on the way is not a folder (`error` is ENOTDIR): an open of
    // the path fails with it.
    kStopped,
    // The walk was refused (see LinkWalkError): `error` is ELOOP (more
    // than 40 links), EACCES (`part` is not trusted, as `kind` says), or,
    // with kind kUnseen, the errno of a part the walk could not look at (a
    // folder this user cannot search, a working folder whose path cannot
    // be had): what it could not see is not followed either.
    kRefused,
    // A folder the walk was to make could not be made (`part` names it;
    // `error` is the errno of its mkdir, or ENOTDIR where something else
    // than a folder has its name). Not a refusal.
    kUnmade,
    // A folder the walk made was gone each time before it could be
    // entered (`part` names it): the way changes under the walk. Not a
    // refusal.
    kChanged,
  };
  Outcome outcome = Outcome::kWayMissing;
  // The errno of kStopped, kRefused and kUnmade (0 otherwise).
  int error = 0;
  bool Reached() const { return outcome == Outcome::kReached; }
  // True when something is at the path, or may be (the walk did not get
  // far enough to tell): not kMissing, kWayMissing, kUnmade or kChanged.
  bool Exists() const {
    return outcome == Outcome::kReached || outcome == Outcome::kStopped || outcome == Outcome::kRefused;
  }

  // The file the links at the last part of the path name, as the link's
  // folder joined with its target (which need not exist); the path itself
  // when its last part is not a followed link.
  std::string path;
  // What was not trusted, for kRefused with EACCES.
  enum class Untrusted {
    kNone,
    kLink,        // a link of another user
    kFolder,      // a folder of another user
    kOpenFolder,  // a folder that all users can write, not sticky
    kGroupFolder,  // a folder that its group can write (a group that can
                   // hold another user), not sticky
    kAclFolder,    // a folder that another user can write through its ACL,
                   // not sticky
    kUnseen,      // a part that could not be looked at (`error` says why)
    kNotFolder,   // another user's file (not a folder, nor a link) where
                  // the way goes on through a folder
  } kind = Untrusted::kNone;
  // The part refused, unmade or changed, as the walk reached it (the
  // folders before it joined with its name; "." for the working folder),
  // and, refused, its owner.
  std::string part;
  uid_t part_owner = 0;
  // The group of a folder refused as kGroupFolder.
  gid_t part_group = 0;
  // Whether the walk holds the folder of its last part (kReached and
  // kMissing).
  bool HoldsFolder() const { return folder_ >= 0; }
  std::string name;
  struct stat last {};
  // Reached: the last part is a link of /proc to an open file that has no
  // name to follow (a pipe, a socket, a file removed while open:
  // /dev/fd/N, /proc/self/fd/N): it is reached as the link itself, `last`
  // is the status of the open file, and it is opened through the link
  // (without O_NOFOLLOW). Nothing is written through it.
  bool open_descriptor = false;

 private:
  // The folder's descriptor: set by the walk, taken by Folder alone.
  friend class Folder;
  friend class detail::Walker;
  int folder_ = -1;
};

// Walks `path` as described above, following the links on the way and,
// with `follow_last`, those at its last part. A walk that fails for
// another reason (a folder that cannot be searched, a name that is not a
// folder) stops there, unrefused: an open of the path then fails with the
// reason.
LinkWalk FollowLinks(const std::string& path, bool follow_last = true);
// The same, for a write: a folder that is missing on the way (of the path
// or of a link's target) is made with `make_folders` (0: none is made)
// relative to the folder before it, and the walk goes on into it (it is
// checked as any other). One taken away again before the walk could open
// it is made again, up to a bound (then `changed`).
LinkWalk FollowLinks(const std::string& path, bool follow_last, mode_t make_folders);
// The same for a folder, which is entered, its links followed: with
// `make_folders`, the folder itself is made too when missing. When the
// walk reaches it as a folder, the folder it holds is that folder itself,
// open as the walk checked it (this user's or root's, not writable by all
// unless sticky), `name` is "." and `last` its status; a last part that is
// not a folder is reached as FollowLinks reaches it.
LinkWalk WalkToFolder(const std::string& path, mode_t make_folders = 0);

// Why a walk that made folders stopped short of `dir` (the folder that was
// to hold its last part, or the folder walked to), when a folder was the
// cause (no error otherwise):
//   "mkdir <folder>: <reason>"
//   "open <dir>: the folder changed while it was opened"
Error UnfinishedWalkError(const std::string& dir, const LinkWalk& w);

namespace detail {
// Why a walk of `path` holds no folder for its last part, as FilePlace::Find
// tells it (<dir>: the folder that was to hold it); no error for a walk
// that does.
Error WayError(const std::string& path, const std::string& dir, const LinkWalk& w);
}  // namespace detail

// The refusal of a walk (no error when it was not refused). For a part
// that is not trusted (Is() ErrPlantedFile) it reads
//   "open <path>: a link owned by <owner>, not by this user or root"
//     (the last part of the path itself)
//   "open <path>: the link <part> is owned by <owner>, not by this user or
//    root"
//   "open <path>: the folder <part> is owned by <owner>, not by this user
//    or root"
//   "open <path>: <part> is a file owned by <owner>, not a folder" (a
//    FIFO, a socket, ... as it is)
//   "open <path>: the folder <part> (owned by <owner>) can be written by
//    all users and is not sticky; take that write away (chmod go-w <part>),
//    or keep kelvrin's files elsewhere"
//   "open <path>: the folder <part> (owned by <owner>) can be written by
//    its group <group>, which other users can hold, and is not sticky; take
//    that write away (chmod g-w <part>), or keep kelvrin's files elsewhere"
//   "open <path>: the folder <part> (owned by <owner>) can be written by
//    other users through its ACL and is not sticky; take that write away
//    (chmod g-w <part>), or keep kelvrin's files elsewhere"
// (the last three Is() ErrWritableByOthers: they carry their remedy); for
// a loop "open <path>: too many levels of symbolic links", and for a
// part that could not be looked at "open <path>: cannot check the way to
// it at <part>: <reason>".
Error LinkWalkError(const std::string& path, const LinkWalk& w);

// Why the walk would not enter the folder open as `fd` (status `st`),
// reached as `part`: the refusal as LinkWalkError words it for `path`, or
// no error for a folder of this user or root that no other user can write
// unless it is sticky.
Error UntrustedFolderError(const std::string& path, const std::string& part, int fd, const struct stat& st);

// The refusal of another user's file (status `st`) reached as `part`
// where a folder was to be, as LinkWalkError words it for `path`; no error
// for a file of this user or root.
Error ForeignNotFolderError(const std::string& path, const std::string& part, const struct stat& st);

// Where an open of `name` in `folder` (with O_NOFOLLOW) failed with ELOOP,
// a link was put there after the walk: when it is another user's, the
// refusal naming its owner, as LinkWalkError words it for `path`; no error
// when it is this user's or root's (or is gone), for a caller to walk
// again.
Error SwappedLinkError(const std::string& path, int folder, const std::string& name);

// What a write of `path` through its links is refused for: the refusal of
// its walk, or a file there that is not a regular file (nothing is written
// through a link to a device, a FIFO, a socket or a folder, nor over one):
//   "write <path>: a link to <target>, which is a character device, not a
//    regular file"
//   "write <path>: a FIFO, not a regular file"
// Nothing there yet passes. An open file with no name (see
// LinkWalk::open_descriptor) is refused: "write <path>: an open file that
// has no name to write it by; name a file of your own". `verb` begins
// the errors of a file that is not a regular file ("open" for a file that
// another program writes).
Error WriteTargetError(const std::string& path, const LinkWalk& w, const char* verb = "write");

// The same for `path` itself, walked afresh: called before anything is
// made for a write (its folder, its lock, its temporary file). Without
// `follow_last` a link at the last part is what is written over (it is
// replaced, never followed): only the way to it is checked.
Error CheckWritePath(const std::string& path, bool follow_last = true);

}  // namespace kelvrin::trustedfs
