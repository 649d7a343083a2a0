// What the tests of folders that other users can write make: an access ACL
// put on a folder as the kernel keeps it, and a group that holds no user.
#pragma once

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvrin::trustedfs::folder_writers {

// One entry of an access ACL: its tag (ACL_USER_OBJ, ACL_USER, ...), its
// permissions (ACL_READ | ACL_WRITE | ACL_EXECUTE) and, for ACL_USER and
// ACL_GROUP, the uid or gid it names.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = static_cast<uint32_t>(ACL_UNDEFINED_ID);
};

// Gives the folder at `path` the access ACL `entries` (in the kernel's
// order: owner, named users, group, named groups, mask, others); the
// folder's group bits become the mask. False when the file system refuses
// it (errno tells why).
inline bool SetAccessAcl(const std::string& path, const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&value](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(POSIX_ACL_XATTR_VERSION, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// A gid that no group of the group database has and no user has for their
// primary group: a group that can hold no user.
inline gid_t UnheldGid() {
  for (gid_t gid = 47000;; ++gid) {
    if (getgrgid(gid) != nullptr) continue;
    bool primary = false;
    setpwent();
    while (struct passwd* pw = getpwent()) primary = primary || pw->pw_gid == gid;
    endpwent();
    if (!primary) return gid;
  }
}

}  // namespace kelvrin::trustedfs::folder_writers
