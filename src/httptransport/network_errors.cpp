#include "httptransport/network_errors.h"

#include <cerrno>
#include <initializer_list>

#include "base/context.h"
#include "httptransport/transport_error.h"
#include "networkstatus/network_status.h"

namespace tavro::httptransport {

namespace {
bool isOneOf(int v, std::initializer_list<int> set) {
  for (int s : set)
    if (v == s) return true;
  return false;
}
}  // namespace

bool IsOfflineError(const base::Error& err) {
  if (!err) return false;
  if (auto f = networkstatus::AsFailure(err)) {
    if (f->Code == networkstatus::Code::kNoNetwork || f->Code == networkstatus::Code::kNoInternet) return true;
  }
  if (const TransportFailure* t = base::As<TransportFailure>(err)) {
    if (t->kind == TransportFailureKind::kDNS) return true;
    // Linux numbers, and the Windows socket numbers of the same conditions.
    if (isOneOf(t->os_errno, {ENETDOWN, ENETUNREACH, EHOSTUNREACH, 10050, 10051, 10065})) return true;
  }
  return false;
}

bool IsTimeoutError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrDeadlineExceeded)) return true;
  if (const TransportFailure* t = base::As<TransportFailure>(err)) {
    if (t->timeout()) return true;
    if (isOneOf(t->os_errno, {ETIMEDOUT, EAGAIN, 10060})) return true;
  }
  return false;
}

}  // namespace tavro::httptransport
