// Profiles: named sets of option values saved in ~/.kelvrin/profiles.json
// and applied with --profile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cli {

struct Profile {
  std::string Name;
  std::string Description;
  // Option name (without dashes) -> value in the option's text form.
  std::map<std::string, std::string> Values;
};

struct profileStore {
  std::map<std::string, Profile> Profiles;
};

// ~/.kelvrin/profiles.json; creates ~/.kelvrin (0700) when missing.
// (HOME of the environment).
Result<std::string> profileStorePath(const base::Environment& env);
// A missing file is an empty store. The file is read only when it is a
// regular file of this user or root that no other user can write or has
// named in a folder they can write ("reading profiles: open <path>: not a
// regular file", "... owned by <user>, not by this user or root; run with
// your own HOME (sudo -H), where your own profiles are kept" as root, "...;
// set HOME to your own home folder, ..." as another user, "... can be
// written by all users; take that write away: chmod go-w <path>"; see
// trustedfs::OwnHomeRemedy and trustedfs::ReadTrustedFile), and as every
// file the whole-file writer writes is read (trustedfs::ReadWrittenFile:
// "reading profiles: <path> is incomplete ...; put it back with: cp ...").
// A save keeps a link
// at the name (into a dotfiles folder, say) and writes the file it names,
// as a save of the configuration does.
Result<profileStore> loadProfileStore(const base::Environment& env);
Error saveProfileStore(const profileStore& store, const base::Environment& env);
// The profile of that name; nothing (and no error) when there is none.
Result<std::optional<Profile>> GetProfile(std::string_view name, const base::Environment& env);
// The saved names in byte order; empty when the file cannot be read.
std::vector<std::string> ListProfileNames(const base::Environment& env);
// Sets every option of the profile that the command knows and that was not
// given on the command line, without marking it given.
Error ApplyProfileToFlags(command::Command& cmd, const std::optional<Profile>& profile);

// The store as the file holds it (two-space indentation, no final line feed).
std::string encodeProfileStore(const profileStore& store);
Result<profileStore> decodeProfileStore(std::string_view text);

}  // namespace kelvrin::cli
