/*
 * Builds throw-away TLS material with OpenSSL: two P-256 keys, a self-signed CA, and a server
 * certificate the CA signs, written as three PEM files. unique_ptr deleters free the keys and
 * certificates on every return path. Errors carry the oldest entry of OpenSSL's error queue. The
 * CA must exist before the server certificate, whose issuer name and authority key identifier come
 * from it.
 */
#include "tests/support/tls_cert.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace kelvrin::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The oldest queued error is reported and the rest are cleared, so a later failure does not show a
// stale entry.
Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::Format("%s: %s", what, buf);
}

// The context names the issuer and the subject, so that "hash" and "keyid" can be computed from
// their keys. With no config database, values must be literal.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by issuer/issuer_key (itself
// when issuer is null).
Result<Cert> MakeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  X509* x = cert.get();
  // Versions count from 0, so 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour before now until a year ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelvrin tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the certificate signs itself and names itself as issuer.
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // The subject key identifier is added first; a server's authority key identifier is taken from
  // its issuer's identifier.
  bool ok = AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(x, signer, NID_authority_key_identifier, "keyid") &&
         AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(x, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (!ok) return OpenSslError("certificate extension");
  // X509_sign returns 0 on failure and the signature's size otherwise.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) return OpenSslError("X509_sign");
  return cert;
}

Error WritePem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key) {
  // The mode applies only when the file is created; an existing file keeps its mode and is
  // truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("creating %s", path);
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return Error::Format("creating %s", path);
  }
  // With a certificate, that is written; otherwise the key is written without encryption.
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) == 1;
  // fclose flushes and closes the descriptor, so its failure counts as a write failure too.
  ok = std::fclose(f) == 0 && ok;
  // An empty Error means success and tests false in the callers' if statements.
  return ok ? Error() : Error::Format("writing %s", path);
}

}  // namespace

Result<TestCertificate> MakeTestCertificate(const std::string& dir) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return OpenSslError("generating key");
  auto ca = MakeCert("kelvrin test CA", 1, ca_key.get(), nullptr, ca_key.get(), true);
  if (!ca.ok()) return ca.error();
  auto server = MakeCert("localhost", 2, server_key.get(), ca->get(), ca_key.get(), false);
  if (!server.ok()) return server.error();

  TestCertificate out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (auto err = WritePem(out.ca_file, 0644, ca->get(), nullptr)) return err;
  if (auto err = WritePem(out.cert_file, 0644, server->get(), nullptr)) return err;
  // The private key is created owner-only, while both certificates are world-readable.
  if (auto err = WritePem(out.key_file, 0600, nullptr, server_key.get())) return err;
  return out;
}

}  // namespace kelvrin::testing
