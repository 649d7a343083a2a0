// Test helpers: gzip-compressed tar archives made with libarchive, a
// throw-away Ed25519 key made with libcrypto, signed manifest envelopes,
// and metadata files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/selfupdate/managed.h"

namespace kelvrin::selfupdate::testing {

struct TarMember {
  std::string name{};
  char type = '0';  // '0' file, '5' directory, '2' symlink, '1' hard link, '6' fifo
  std::string content{};
  unsigned mode = 0644;
  std::string link{};  // target of a link
};
std::string MakeTarGz(const std::vector<TarMember>& members);

// gzip of arbitrary bytes (for hand-made tar streams).
std::string Gzip(const std::string& bytes);
// One ustar header block claiming `size` bytes of content, nothing after it.
std::string TarHeaderOnly(const std::string& name, uint64_t size);

struct TestKey {
  TestKey();
  ~TestKey();
  std::string public_b64;  // unpadded base64url
  std::string Sign(const std::string& message) const;
  void* pkey;
};

std::string Base64URL(const std::string& bytes);

// {"signed": b64(payload), "signature": b64(sign(payload))}
std::string Envelope(const TestKey& key, const std::string& payload);

std::string MetadataBytes(const autoUpdateConfig& c, bool legacy = false);

}  // namespace kelvrin::selfupdate::testing
