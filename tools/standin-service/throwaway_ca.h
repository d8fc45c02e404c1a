// A certificate authority made in memory at start-up and one server
// certificate it signs; nothing is ever written to disk.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace tavro::standin {

struct ServerCredentials {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string ca_pem;
  std::string cert_pem;
  ServerCredentials() = default;
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  ~ServerCredentials();
};

// A fresh CA and a certificate for the given DNS names and IP addresses,
// valid from an hour ago for a day.
base::Result<std::unique_ptr<ServerCredentials>> MakeServerCredentials(const std::vector<std::string>& dnsNames,
                                                                        const std::vector<std::string>& ips);

}  // namespace tavro::standin
