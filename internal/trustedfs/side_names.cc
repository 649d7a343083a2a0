/*
 * Builds the names placed beside a file, keeping each within 255 bytes. FitName joins prefix, name
 * and suffix, and cuts an overlong name and appends a hash of it. TempPrefixOf uses FitName for
 * ".<name>.tmp-", leaving room for six random characters. IsTempName and TempNameOf recognise such
 * names afterwards, and RandomLetters supplies the six characters.
 */
#include "internal/trustedfs/side_names.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "internal/base/crypto_api.h"
#include "internal/base/strings.h"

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
  // The 33 bytes of "~" and hash are held back. Example: prefix ".", suffix ".tmp-", extra 6 give
  // around 12, so a 300-byte name keeps 210 bytes and ends 1+210+33+5+6 = 255 bytes long. Where
  // around alone leaves no room, nothing of the name is kept.
  size_t keep = around + kHashText < kNameMax ? kNameMax - around - kHashText : 0;
  // Not in the middle of a character: continuation bytes go with it.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  auto hash = base::Sha256(name);
  if (!hash.ok()) return Error::Wrap("shortening a name beside it", hash.error());
  return std::string(prefix) + std::string(name.substr(0, keep)) + "~" +
         base::strings::HexEncode(hash->data(), kHashBytes) + std::string(suffix);
}

namespace {

constexpr size_t kRandomLetters = 6;
constexpr std::string_view kTempMark = ".tmp-";

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Checking the length first keeps the substr below inside the name.
  if (name.size() != prefix.size() + kRandomLetters + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), kRandomLetters)) {
    if (!letterOrDigit(c)) return false;
  }
  return true;
}

Result<std::string> TempPrefixOf(std::string_view name) {
  return FitName(".", name, kTempMark, kRandomLetters);
}

std::string_view TempNameOf(std::string_view name) {
  // "." and a name of at least one byte before the mark.
  if (name.size() < 2 + kTempMark.size() + kRandomLetters || name[0] != '.') return {};
  // Example: ".a.tmp-ABC123" is 13 bytes, so mark is 2. The mark ".tmp-" is found there, and "a"
  // is returned.
  const size_t mark = name.size() - kRandomLetters - kTempMark.size();
  if (name.substr(mark, kTempMark.size()) != kTempMark) return {};
  if (!IsTempName(name, name.substr(0, mark + kTempMark.size()))) return {};
  return name.substr(1, mark - 1);
}

std::string detail::RandomLetters() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomLetters] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(getpid());
    // Each byte takes the value shifted right by 5 more bits, so the six bytes differ.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(ticks >>= 5);
  }
  std::string out;
  // Each byte picks one of the 62 letters and digits, with the string's closing null left out.
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

}  // namespace kelvrin::trustedfs
