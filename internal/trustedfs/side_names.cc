#include "internal/trustedfs/side_names.h"

#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/base/crypto_api.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs {

Result<std::string> FitName(std::string_view prefix, std::string_view name, std::string_view suffix,
                            size_t extra) {
  constexpr size_t kNameMax = 255;
  // "~" and 128 bits of the name's SHA-256 in hexadecimal: no search finds
  // two names that share it, so a name beside a file is that file's alone.
  constexpr size_t kHashBytes = 16;
  constexpr size_t kHashText = 1 + 2 * kHashBytes;
  const size_t around = prefix.size() + suffix.size() + extra;
  if (around + name.size() <= kNameMax) return std::string(prefix) + std::string(name) + std::string(suffix);
  size_t keep = around + kHashText < kNameMax ? kNameMax - around - kHashText : 0;
  // Not in the middle of a character: continuation bytes go with it.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  auto hash = base::Sha256(name);
  if (!hash.ok()) return Error::Wrap("shortening a name beside it", hash.error());
  return std::string(prefix) + std::string(name.substr(0, keep)) + "~" +
         base::strings::HexEncode(hash->data(), kHashBytes) + std::string(suffix);
}

namespace detail {

Error NameTemps(WriteTarget& t) {
  if (!t.prefix.empty()) return Error();
  // mkostemp then adds six letters and digits.
  auto prefix = FitName(".", t.base, ".tmp-", 6);
  if (!prefix.ok()) return prefix.error();
  t.prefix = std::move(*prefix);
  return Error();
}

std::string Beside(const WriteTarget& t, const std::string& name) {
  return (t.dir == "/" ? "" : t.dir) + "/" + name;
}

}  // namespace detail

}  // namespace kelvrin::trustedfs
