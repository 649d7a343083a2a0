/*
 * Resolves SHA256 from libcrypto at run time with dlopen and dlsym instead of linking it, then
 * hashes with it. Sha256 keeps the load result in a function-local static, so only the first call
 * pays for loading and every later call reuses that result, a failure included.
 */
#include "internal/client/crypto_api.h"

#include <dlfcn.h>
#include <openssl/sha.h>

#include <type_traits>

namespace kelvrin::client {

// Stops the build if the pointer type used for the loaded symbol stops matching OpenSSL's SHA256
// prototype, since the cast from dlsym could not catch that.
static_assert(std::is_same_v<Sha256Function, decltype(&::SHA256)>);

Result<Sha256Function> LoadSha256(const char* library) {
  // Never closed: libcrypto stays for the process.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    // When dlerror gives nothing, the library name is put in the message instead.
    return Error(std::string("loading libcrypto: ") + (why ? why : library));
  }
  auto fn = reinterpret_cast<Sha256Function>(dlsym(lib, "SHA256"));
  if (fn == nullptr) return Error("loading libcrypto: " + std::string(library) + " has no SHA256");
  return fn;
}

Result<std::string> Sha256(std::string_view data) {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<Sha256Function> loaded = LoadSha256("libcrypto.so.3");
  if (!loaded.ok()) return loaded.error();
  unsigned char sum[SHA256_DIGEST_LENGTH];
  (*loaded)(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  // The digest is returned as its 32 raw bytes, not as hex.
  return std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

}  // namespace kelvrin::client
