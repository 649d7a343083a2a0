#include "internal/selfupdate/libs.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kelvrin::selfupdate {
namespace {

void* OpenLibrary(const char* name, const char* what, Error* err) {
  // Never closed: the library stays for the process.
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    *err = Error(std::string("loading ") + what + ": " + (why ? why : name));
  }
  return lib;
}

template <typename Fn>
void Resolve(void* lib, Fn& fn, const char* name, std::string* missing) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (fn == nullptr && missing->empty()) *missing = name;
}

struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
};

Result<CryptoApi> LoadCrypto() {
  Error err;
  void* lib = OpenLibrary("libcrypto.so.3", "libcrypto", &err);
  if (!lib) return err;
  CryptoApi api{};
  std::string missing;
  Resolve(lib, api.md_ctx_new, "EVP_MD_CTX_new", &missing);
  Resolve(lib, api.md_ctx_free, "EVP_MD_CTX_free", &missing);
  Resolve(lib, api.sha256, "EVP_sha256", &missing);
  Resolve(lib, api.digest_init, "EVP_DigestInit_ex", &missing);
  Resolve(lib, api.digest_update, "EVP_DigestUpdate", &missing);
  Resolve(lib, api.digest_final, "EVP_DigestFinal_ex", &missing);
  Resolve(lib, api.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key", &missing);
  Resolve(lib, api.pkey_free, "EVP_PKEY_free", &missing);
  Resolve(lib, api.digest_verify_init, "EVP_DigestVerifyInit", &missing);
  Resolve(lib, api.digest_verify, "EVP_DigestVerify", &missing);
  if (!missing.empty()) return Error("loading libcrypto: libcrypto.so.3 has no " + missing);
  return api;
}

Result<const CryptoApi*> Crypto() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<CryptoApi> loaded = LoadCrypto();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

Result<ArchiveApi> LoadArchive() {
  Error err;
  void* lib = OpenLibrary("libarchive.so.13", "libarchive", &err);
  if (!lib) return err;
  ArchiveApi api{};
  std::string missing;
  Resolve(lib, api.read_new, "archive_read_new", &missing);
  Resolve(lib, api.read_support_filter_gzip, "archive_read_support_filter_gzip", &missing);
  Resolve(lib, api.read_support_format_tar, "archive_read_support_format_tar", &missing);
  Resolve(lib, api.read_open_memory, "archive_read_open_memory", &missing);
  Resolve(lib, api.read_open_filename, "archive_read_open_filename", &missing);
  Resolve(lib, api.read_next_header, "archive_read_next_header", &missing);
  Resolve(lib, api.read_data, "archive_read_data", &missing);
  Resolve(lib, api.read_free, "archive_read_free", &missing);
  Resolve(lib, api.error_string, "archive_error_string", &missing);
  Resolve(lib, api.entry_pathname, "archive_entry_pathname", &missing);
  Resolve(lib, api.entry_filetype, "archive_entry_filetype", &missing);
  Resolve(lib, api.entry_size, "archive_entry_size", &missing);
  Resolve(lib, api.entry_mode, "archive_entry_mode", &missing);
  Resolve(lib, api.entry_hardlink, "archive_entry_hardlink", &missing);
  Resolve(lib, api.entry_symlink, "archive_entry_symlink", &missing);
  if (!missing.empty()) return Error("loading libarchive: libarchive.so.13 has no " + missing);
  return api;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

Result<std::unique_ptr<ArchiveReader>> NewTarGzReader() {
  auto api = Archive();
  if (!api.ok()) return api.error();
  auto r = std::make_unique<ArchiveReader>();
  r->api = *api;
  r->a = r->api->read_new();
  if (r->a == nullptr) return Error("archive: out of memory");
  // gzip and tar only: no other compression or archive format is accepted.
  if (r->api->read_support_filter_gzip(r->a) != ARCHIVE_OK ||
      r->api->read_support_format_tar(r->a) != ARCHIVE_OK) {
    return Error("archive: " + r->ErrorText());
  }
  return r;
}

}  // namespace

Sha256::Sha256() {
  auto api = Crypto();
  if (!api.ok()) {
    err_ = api.error();
    return;
  }
  auto* ctx = (*api)->md_ctx_new();
  if (ctx == nullptr || (*api)->digest_init(ctx, (*api)->sha256(), nullptr) != 1) {
    if (ctx) (*api)->md_ctx_free(ctx);
    err_ = Error("sha256: cannot start digest");
    return;
  }
  ctx_ = ctx;
}

Sha256::~Sha256() {
  if (ctx_) (*Crypto())->md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::Update(std::string_view data) {
  if (!ctx_ || err_) return;
  if ((*Crypto())->digest_update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    err_ = Error("sha256: digest failed");
  }
}

Result<std::string> Sha256::HexDigest() {
  if (err_) return err_;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*Crypto())->digest_final(static_cast<EVP_MD_CTX*>(ctx_), sum, &len) != 1 || len != 32) {
    return Error("sha256: digest failed");
  }
  return Hex(sum, len);
}

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto loaded = Crypto();
  if (!loaded.ok()) return loaded.error();
  const CryptoApi& api = **loaded;
  EVP_PKEY* key = api.pkey_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = api.md_ctx_new();
  bool ok = false;
  if (ctx != nullptr && api.digest_verify_init(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = api.digest_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(),
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  }
  if (ctx) api.md_ctx_free(ctx);
  api.pkey_free(key);
  return ok;
}

Result<const ArchiveApi*> Archive() {
  static const Result<ArchiveApi> loaded = LoadArchive();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

ArchiveReader::~ArchiveReader() {
  if (a) api->read_free(a);
}

std::string ArchiveReader::ErrorText() const {
  const char* s = a ? api->error_string(a) : nullptr;
  return s ? s : "unreadable archive";
}

Result<std::unique_ptr<ArchiveReader>> OpenTarGzMemory(std::string_view bytes) {
  // libarchive would read an uncompressed stream as well; only gzip counts.
  if (bytes.substr(0, 2) != "\x1f\x8b") return Error("gzip: invalid header");
  auto r = NewTarGzReader();
  if (!r.ok()) return r;
  if ((*r)->api->read_open_memory((*r)->a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error("archive: " + (*r)->ErrorText());
  }
  return r;
}

Result<std::unique_ptr<ArchiveReader>> OpenTarGzFile(const std::string& path) {
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Error::Format("open %s: %s", path, std::strerror(errno));
    unsigned char magic[2] = {0, 0};
    size_t n = std::fread(magic, 1, 2, f);
    std::fclose(f);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Error("gzip: invalid header");
  }
  auto r = NewTarGzReader();
  if (!r.ok()) return r;
  if ((*r)->api->read_open_filename((*r)->a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Error("archive: " + (*r)->ErrorText());
  }
  return r;
}

}  // namespace kelvrin::selfupdate
