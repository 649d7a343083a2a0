/*
 * Builds test inputs for the self-updater in memory: gzip-compressed tar archives written by
 * libarchive straight into a string, gzip of raw bytes, and a single hand-assembled ustar header.
 * TestKey holds a fresh Ed25519 key that signs messages. Envelope uses it to wrap a payload and
 * its signature, both unpadded base64url, in a small JSON object. MetadataBytes lays out config
 * fields as NUL-terminated strings.
 */
#include "internal/selfupdate/selfupdate_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/base64.h"

namespace kelvrin::selfupdate::testing {

namespace {

// Opens the archive writer `a` so that what it writes is appended to `out`.
void OpenToString(struct archive* a, std::string* out) {
  // The write callback appends each buffer and reports all n bytes as written, so libarchive has
  // no short write to retry. `out` must outlive `a` until it is freed.
  archive_write_open(
      a, out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

}  // namespace

// Members are written in order, so a name given twice yields two entries and the reader sees both.
std::string MakeTarGz(const std::vector<TarMember>& members) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // No time in the gzip header: the same members make the same bytes.
  archive_write_set_options(a, "gzip:!timestamp");
  // Restricted pax writes plain ustar headers and adds extended headers only for entries that need
  // them.
  archive_write_set_format_pax_restricted(a);
  std::string out;
  OpenToString(a, &out);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // The type codes follow tar typeflags. Any code not listed is written as a regular file whose
    // size is the content length.
    switch (m.type) {
      case '5':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case '2':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      // A hard link is a regular-file entry with a link target and no size, so no data follows its
      // header.
      case '1':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case '6':
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_entry_set_perm(e, m.mode);
    archive_write_header(a, e);
    // Data is written only for '0' members. Empty content adds nothing past the header.
    if (m.type == '0' && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The raw format adds no tar framing, so the output decompresses to exactly `bytes`. This lets a
// test hand-craft its own tar stream.
std::string Gzip(const std::string& bytes) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // No time in the gzip header: the same members make the same bytes.
  archive_write_set_options(a, "gzip:!timestamp");
  archive_write_set_format_raw(a);
  std::string out;
  OpenToString(a, &out);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Fields sit at fixed ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
// checksum 148, typeflag 156, magic 257, version 263.
std::string TarHeaderOnly(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  char buf[32];
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Size is 11 octal digits. For example, 1024 becomes "00000002000".
  snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(size));
  put(124, buf);
  put(136, "00000000000");
  // The checksum field counts as eight spaces while the sum is taken.
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  // The sum covers all 512 bytes as unsigned values.
  for (unsigned char c : h) sum += c;
  snprintf(buf, sizeof buf, "%06o", sum);
  // Six octal digits, then NUL and space, fill the eight-byte checksum field.
  put(148, std::string(buf, 6) + std::string("\0 ", 2));
  return h;
}

// Each instance generates its own key pair. The raw 32-byte public key is kept as unpadded
// base64url, the form the settings expect.
TestKey::TestKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  pkey = k;
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  public_b64 = Base64URL(std::string(reinterpret_cast<char*>(pub), len));
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

// Ed25519 takes no digest, so the init passes a null one and signs in one shot. The signature is
// 64 bytes.
std::string TestKey::Sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string Base64URL(const std::string& bytes) {
  return base::EncodeBase64(bytes, base::Base64Alphabet::kURL, base::Base64Padding::kNone);
}

// The signature covers the raw payload bytes, not their base64url text.
std::string Envelope(const TestKey& key, const std::string& payload) {
  return std::string("{\"signed\":\"") + Base64URL(payload) + "\",\"signature\":\"" +
         Base64URL(key.Sign(payload)) + "\"}";
}

// Five fields are written, each ending in NUL. The ownership ID is added as a sixth unless
// `legacy` is set.
std::string MetadataBytes(const autoUpdateConfig& c, bool legacy) {
  std::string out;
  for (const std::string* f : {&c.releaseBase, &c.manifestURL, &c.installRoot, &c.launcherDir, &c.skillsDir}) {
    out += *f;
    out.push_back('\0');
  }
  if (!legacy) {
    out += c.ownershipID;
    out.push_back('\0');
  }
  return out;
}

}  // namespace kelvrin::selfupdate::testing
