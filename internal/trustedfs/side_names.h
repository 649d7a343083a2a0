// The names made beside a file that is written (its temporary files, its
// lock file, the copy an interrupted write in place keeps). They stay
// within the system's limit of 255 bytes to a name: where "<name>" and what
// is added to it would pass it, "<name>" is cut at a character's start and
// followed by "~" and 32 hexadecimal digits of a hash of the whole name
// (FitName), which no two names share: a name beside a file belongs to
// that file alone. The hash is libcrypto's (base/crypto_api.h), loaded only
// when a name must be cut: where it cannot be loaded, no such name is made
// and the write that needs it fails and says why. Temporary files and
// folders are named at random (MakeRandomName).
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::trustedfs {

// `prefix`, `name` and `suffix` joined, when that and `extra` bytes added
// later fit in a name of 255 bytes; else `name` is cut to fit, at the start
// of a character, and followed by "~" and 32 lower-case hexadecimal digits
// of the whole name's SHA-256 (its first 128 bits). Fails only when the
// name must be cut and libcrypto cannot be loaded ("shortening a name
// beside it: loading libcrypto: ...").
Result<std::string> FitName(std::string_view prefix, std::string_view name, std::string_view suffix,
                    size_t extra = 0);

// Temporary names. Every temporary name is made by MakeRandomName: a
// prefix, six random letters or digits, and a suffix; a whole-file write
// names its temporary files ".<name>.tmp-" and the six (NameTemps,
// write_target.h). IsTempName tells a name made with a given prefix and
// suffix, for the one who made it, who knows them; TempNameOf tells the
// temporary file of a whole-file write of any file.

// Makes a name `prefix` + six random letters or digits + `suffix` by
// `make`, which returns 0 once it made it, EEXIST where the name is taken
// (another is tried), or another errno that ends the tries. The name, or
// the last errno into `*err`.
template <typename Make>
std::string MakeRandomName(std::string_view prefix, std::string_view suffix, Make make, int* err);
namespace detail {
// Six random letters or digits, for such a name (from the system's random
// bytes; where it gives none, from the clock and the process: the
// exclusive make still refuses a name in use).
std::string RandomLetters();
}  // namespace detail

// The prefix of the temporary files of a whole-file write of the file
// `name`: ".<name>.tmp-" as FitName shortens it (the six letters or digits
// that follow it counted); the error is FitName's.
Result<std::string> TempPrefixOf(std::string_view name);
// Whether `name` is `prefix`, then exactly six ASCII letters or digits,
// then `suffix`.
bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix = {});
// The name of the file that `name`, a temporary name of a whole-file write
// (".<file>.tmp-" and six letters or digits), stands for (as FitName cut
// it, where it had to); "" for any other name (".tmp-" and the six
// anywhere but at the end of a hidden name, say).
std::string_view TempNameOf(std::string_view name);

template <typename Make>
std::string MakeRandomName(std::string_view prefix, std::string_view suffix, Make make, int* err) {
  *err = EEXIST;
  for (int attempt = 0; attempt < 100 && *err == EEXIST; attempt++) {
    std::string name(prefix);
    name += detail::RandomLetters();
    name.append(suffix);
    *err = make(name);
    if (*err == 0) return name;
  }
  return std::string();
}

}  // namespace kelvrin::trustedfs
