// What went wrong on the wire, as the HTTP transport saw it. The transport
// attaches one TransportFailure to every error it returns (base::As finds it),
// so that the failure classifier decides by kind, never by parsing texts.
#pragma once

#include <string>

namespace tavro::httptransport {

enum class TransportFailureKind {
  kOther,
  kDNS,                   // the host name could not be resolved
  kConnect,               // the TCP connect failed; os_errno holds ECONNREFUSED, ENETUNREACH, ...
  kTimeout,               // an I/O or transfer time limit passed (not the context's deadline)
  kDeadline,              // the context's deadline passed
  kCanceled,              // the context was cancelled
  kTLSRecordHeader,       // the peer did not speak TLS ("wrong version number")
  kTLSAlert,              // the peer sent a TLS alert
  kTLSHandshake,          // any other TLS handshake failure
  kCertExpired,           // the certificate is not valid at the device's time (expired or not yet valid)
  kCertUnknownAuthority,  // the certificate chain does not lead to a trusted root
  kCertHostname,          // the certificate does not name the host
  kCertOther,             // any other certificate verification failure
  kCABundle,              // the trusted certificate bundle cannot be read (missing ca-certificates)
  kEOF,                   // the connection closed before any reply (GOT_NOTHING)
  kUnexpectedEOF,         // the connection closed in the middle of a reply
  kConnectionReset,       // ECONNRESET or EPIPE while sending or receiving
  kSocket,                // any other send or receive failure
  kProxy,                 // the proxy refused or failed
  kRedirect,              // a redirect that is not followed (plain http, or too many)
  kConnectionClosed,      // the connection was closed by the client on purpose (tunnel change)
};

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::kOther;
  int curl_code = 0;       // CURLcode of the transfer
  int os_errno = 0;        // errno of the failed socket operation, when known
  long verify_result = 0;  // OpenSSL verify result for certificate failures
  std::string op;          // "dial", "read", "write", "tls", "lookup", ...
  std::string host;        // the host the request went to
  std::string detail;      // curl's error buffer text
  // Whether the error counts as a time-out (Go's net.Error Timeout()).
  bool timeout() const {
    return kind == TransportFailureKind::kTimeout || kind == TransportFailureKind::kDeadline;
  }
};

}  // namespace tavro::httptransport
