// A throw-away certificate authority for TLS tests: a CA and a server certificate for
// "localhost", 127.0.0.1 and ::1 that it signed, written as PEM files into a folder. Hand the CA
// file to a client through SSL_CERT_FILE.
#pragma once

#include <string>

#include "frame/result.hpp"

namespace folio::test_support {

struct TestPki {
  std::string ca_file;    // the CA certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server's private key
};

// Writes <prefix>-ca.pem, <prefix>-cert.pem and <prefix>-key.pem into `dir`.
Result<TestPki> WriteTestPki(const std::string& dir, const std::string& prefix);

}  // namespace folio::test_support
