// Throw-away certificates for TLS tests: a CA and a server certificate it
// signs, valid for localhost, 127.0.0.1 and ::1.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvrin::testing {

struct TestCertificate {
  std::string ca_file;    // PEM certificate of the CA (what clients trust)
  std::string cert_file;  // PEM server certificate
  std::string key_file;   // PEM private key of the server certificate (mode 0600)
};

// Makes fresh keys and certificates (ECDSA P-256, valid from an hour ago for
// a year) and writes ca.pem, server.pem and server-key.pem into `dir`.
Result<TestCertificate> MakeTestCertificate(const std::string& dir);

}  // namespace kelvrin::testing
