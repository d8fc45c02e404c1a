#include "throwaway_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tavro::standin {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool setSerial(X509* x) {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return false;
  buf[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(buf, sizeof buf, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  setSerial(x);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavro stand-in"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return x;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

ServerCredentials::~ServerCredentials() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

base::Result<std::unique_ptr<ServerCredentials>> MakeServerCredentials(const std::vector<std::string>& dnsNames,
                                                                        const std::vector<std::string>& ips) {
  EVP_PKEY* caKey = newKey();
  if (!caKey) return base::Fail(base::Error::New("stand-in CA: key generation failed"));
  X509* ca = newCert(caKey, "Tavro stand-in CA", nullptr, nullptr);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, caKey, EVP_sha256()) == 0) {
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return base::Fail(base::Error::New("stand-in CA: signing failed"));
  }
  auto out = std::make_unique<ServerCredentials>();
  out->key = newKey();
  out->cert = newCert(out->key, dnsNames.empty() ? "localhost" : dnsNames.front(), ca, caKey);
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(out->cert, ca, NID_subject_alt_name, san);
  addExt(out->cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(out->cert, ca, NID_key_usage, "critical,digitalSignature");
  addExt(out->cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(out->cert, ca, NID_authority_key_identifier, "keyid:always");
  bool ok = X509_sign(out->cert, caKey, EVP_sha256()) != 0;
  out->ca_pem = pem(ca);
  out->cert_pem = pem(out->cert);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  if (!ok) return base::Fail(base::Error::New("stand-in certificate: signing failed"));
  return out;
}

}  // namespace tavro::standin
