/*
 * Builds a self-signed CA and a server certificate signed by it in memory, then writes the two
 * certificates and the server key as PEM files. MakeCert serves both cases: without an issuer, the
 * certificate names itself as issuer. The CA must come first, since the server certificate takes
 * its issuer name and authority key identifier from it. The CA's private key is not written, so no
 * further certificates can be signed once WriteTestPki returns.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace folio::test_support {
namespace {

// One deleter with an overload per handle type. unique_ptr skips it for null, so fclose is not
// called after a failed fopen.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// The context lets OpenSSL compute values from the certificates: "hash" comes from the subject's
// public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so `ext` is
// still freed here.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity runs from one hour ago to one day from now, so a slightly slow clock still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // The key must be in place before the extensions, because the subject key identifier is a hash
  // of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the subject name set above is also copied as the issuer name,
  // and the caller passes the certificate's own key as issuer_key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok =
        ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
        AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if there is one, otherwise the key. The null cipher leaves the key
// unencrypted, so a server can load it without a passphrase.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<std::FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  if (cert != nullptr) return PEM_write_X509(f.get(), cert) == 1;
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

Result<TestPki> WriteTestPki(const std::string& dir, const std::string& prefix) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return Error("test pki: key generation failed");
  Cert ca = MakeCert(ca_key.get(), (prefix + " test CA").c_str(), nullptr, ca_key.get(), 1, true);
  if (!ca) return Error("test pki: CA certificate failed");
  // The serial differs from the CA's 1 because both certificates carry the same issuer name.
  Cert server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!server) return Error("test pki: server certificate failed");
  TestPki pki{dir + "/" + prefix + "-ca.pem", dir + "/" + prefix + "-cert.pem",
              dir + "/" + prefix + "-key.pem"};
  // `dir` must exist, as fopen does not create it. The first failure stops the chain, and files
  // written before it stay behind.
  if (!WritePem(pki.ca_file, ca.get(), nullptr) ||
      !WritePem(pki.cert_file, server.get(), nullptr) ||
      !WritePem(pki.key_file, nullptr, server_key.get())) {
    return Error("test pki: writing PEM files into " + dir + " failed");
  }
  return pki;
}

}  // namespace folio::test_support
