/*
 * Resolves libcrypto's functions at run time into a table of pointers and builds SHA-256,
 * HMAC-SHA1 and Ed25519 verification on that table. LoadCryptoApi opens the library and looks up
 * each symbol. Crypto keeps one table, or the load's error, in a function-local static, so every
 * later call shares the first load's outcome. Sha256Stream holds an EVP digest context from its
 * constructor through its Update calls to HexDigest; an error recorded at any step turns later
 * Updates into no-ops and is what HexDigest returns. CheckCryptoLibrary runs the same loader on
 * another name and leaves the shared table untouched.
 */
#include "internal/base/crypto_api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "internal/base/library.h"
#include "internal/base/strings.h"

namespace kelvrin::base {
namespace {

// The functions of libcrypto the program calls.
struct CryptoApi {
  // Each field has the type of the libcrypto function it holds, so every call through it is
  // checked against the OpenSSL headers.
  decltype(&::SHA256) sha256_once;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_sha1) sha1;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
};

Result<CryptoApi> LoadCryptoApi(const char* library) {
  // Never closed: libcrypto stays for the process.
  auto lib = base::Library::Open(library, "libcrypto");
  if (!lib) return lib.error();
  CryptoApi api{};
  lib->Find(api.sha256_once, "SHA256");
  lib->Find(api.md_ctx_new, "EVP_MD_CTX_new");
  lib->Find(api.md_ctx_free, "EVP_MD_CTX_free");
  lib->Find(api.sha256, "EVP_sha256");
  lib->Find(api.sha1, "EVP_sha1");
  lib->Find(api.digest_init, "EVP_DigestInit_ex");
  lib->Find(api.digest_update, "EVP_DigestUpdate");
  lib->Find(api.digest_final, "EVP_DigestFinal_ex");
  lib->Find(api.hmac, "HMAC");
  lib->Find(api.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
  lib->Find(api.pkey_free, "EVP_PKEY_free");
  lib->Find(api.digest_verify_init, "EVP_DigestVerifyInit");
  lib->Find(api.digest_verify, "EVP_DigestVerify");
  // One check after all thirteen lookups; for libc.so.6 the test expects the message "has no
  // SHA256", the first function looked up.
  if (Error missing = lib->Missing()) return missing;
  return api;
}

Result<const CryptoApi*> Crypto() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<CryptoApi> loaded = LoadCryptoApi("libcrypto.so.3");
  if (!loaded.ok()) return loaded.error();
  // Points into the static, so the pointer stays valid for the whole process.
  return &*loaded;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> Sha256(std::string_view data) {
  auto api = Crypto();
  if (!api.ok()) return api.error();
  unsigned char sum[SHA256_DIGEST_LENGTH];
  (*api)->sha256_once(Bytes(data), data.size(), sum);
  // The raw 32 bytes, not hex; Sha256Stream::HexDigest gives hex instead.
  return std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

Sha256Stream::Sha256Stream() {
  auto api = Crypto();
  if (!api.ok()) {
    err_ = api.error();
    return;
  }
  EVP_MD_CTX* ctx = (*api)->md_ctx_new();
  if (ctx == nullptr || (*api)->digest_init(ctx, (*api)->sha256(), nullptr) != 1) {
    // A context whose init failed is freed here, and ctx_ stays null, so the destructor has
    // nothing to free.
    if (ctx) (*api)->md_ctx_free(ctx);
    err_ = Error("sha256: cannot start digest");
    return;
  }
  ctx_ = ctx;
}

Sha256Stream::~Sha256Stream() {
  // ctx_ is set only after Crypto() succeeded, and that outcome is fixed for the process, so
  // dereferencing it here is sound.
  if (ctx_) (*Crypto())->md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::Update(std::string_view data) {
  // Once the stream has failed, its data is ignored; the first error is kept.
  if (!ctx_ || err_) return;
  if ((*Crypto())->digest_update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    err_ = Error("sha256: digest failed");
  }
}

Result<std::string> Sha256Stream::HexDigest() {
  // When the constructor left ctx_ null it also set err_, so the context is never finalized while
  // null.
  if (err_) return err_;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-256 result must be exactly 32 bytes; any other length counts as a failure.
  if ((*Crypto())->digest_final(static_cast<EVP_MD_CTX*>(ctx_), sum, &len) != 1 || len != 32) {
    return Error("sha256: digest failed");
  }
  return strings::HexEncode(sum, len);
}

Result<std::string> HmacSha1(std::string_view key, std::string_view data) {
  auto api = Crypto();
  if (!api.ok()) return api.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key length is narrowed to int, as HMAC takes it.
  if ((*api)->hmac((*api)->sha1(), key.data(), static_cast<int>(key.size()), Bytes(data),
                   data.size(), md, &len) == nullptr) {
    return Error("HMAC-SHA1 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  // Lengths are checked before loading, so wrong sizes give false even when libcrypto is missing.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto loaded = Crypto();
  if (!loaded.ok()) return loaded.error();
  const CryptoApi& api = **loaded;
  EVP_PKEY* key =
      api.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size());
  // A key the library refuses verifies as false, not as an error.
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = api.md_ctx_new();
  bool ok = false;
  // No digest and no engine: Ed25519 takes the whole message in one EVP_DigestVerify call.
  if (ctx != nullptr && api.digest_verify_init(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = api.digest_verify(ctx, Bytes(signature), signature.size(), Bytes(message),
                           message.size()) == 1;
  }
  if (ctx) api.md_ctx_free(ctx);
  // The context and the key are freed on every path once the key exists.
  api.pkey_free(key);
  return ok;
}

Error CheckCryptoLibrary(const char* library) {
  // Loads afresh rather than through Crypto(), so a test can try other names without fixing the
  // process's table.
  auto api = LoadCryptoApi(library);
  return api.ok() ? Error() : api.error();
}

}  // namespace kelvrin::base
