// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made when a test starts (no key is ever committed).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace tavro::test {

// Holds paths to PEM files, not their contents, so the directory must exist for as long as the
// files are to be read.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

namespace tlsdetail {

// The caller owns the key and releases it with EVP_PKEY_free.
inline EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

// For a self-signed certificate, pass it as its own issuer. X509_add_ext stores a copy, so ext is
// freed here; -1 appends it after the existing extensions.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate signed with
// issuerKey. Times are seconds from now, by default from an hour ago to a day ahead. The caller
// frees the result.
inline X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     long notBefore = -3600, long notAfter = 86400) {
  X509* c = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(c, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

inline void writeCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, c);
  std::fclose(f);
}

}  // namespace tlsdetail

// Writes ca.pem, cert.pem and key.pem into dir. The server certificate is
// valid from notBefore to notAfter seconds from now.
inline TestCertificates MakeTestCertificates(const std::string& dir, long notBefore = -3600, long notAfter = 86400) {
  using namespace tlsdetail;
  TestCertificates out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "tavro test CA", nullptr, nullptr, 1);
  EVP_PKEY* key = newKey();
  // Only the leaf takes the caller's dates. With -7200 and -3600 it expired an hour ago while its
  // CA is still valid, so a failure is due to the leaf alone.
  X509* leaf = newCert(key, "localhost", ca, caKey, 2, notBefore, notAfter);
  writeCert(out.ca_file, ca);
  writeCert(out.cert_file, leaf);
  FILE* f = std::fopen(out.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace tavro::test
