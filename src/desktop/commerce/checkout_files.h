// The two small files that keep a checkout honest across restarts and
// account changes: "checkout-pending.json" (a success return that still
// waits for its confirmation) and "checkout-return-scope.json" (when the
// last checkout was created, and until when returns are ambiguous after an
// account change). The caller serialises every call (the checkout mutex).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tavro::desktop {

struct PendingCheckoutFile {
  std::string IdempotencyKey;
  base::Time StartedAt;
  bool SuccessReturned = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = PendingCheckoutFile;
    return std::make_tuple(F("idempotency_key", &T::IdempotencyKey), F("started_at", &T::StartedAt),
                           F("success_returned", &T::SuccessReturned, Omit::kEmpty));
  }
};

// Both times always written; an unset one as the zero time
// "0001-01-01T00:00:00Z".
struct CheckoutReturnScope {
  base::Time LastCheckoutAt;
  base::Time AmbiguousUntil;

  static constexpr auto JsonFields() {
    using json::F;
    using T = CheckoutReturnScope;
    return std::make_tuple(F("last_checkout_at", &T::LastCheckoutAt), F("ambiguous_until", &T::AmbiguousUntil));
  }
  bool operator==(const CheckoutReturnScope&) const = default;
};

class CheckoutFiles {
 public:
  // log: the support-log writer (may be empty).
  CheckoutFiles(std::string dataDir, std::function<void(const std::string&)> log);

  std::string pendingPath() const;
  std::string returnScopePath() const;

  // Refused ("invalid checkout attempt") without a data directory, for a key
  // that is not a UUID or a zero start. Written through a flushed temporary
  // file and a rename.
  base::Error SavePending(const std::string& key, const base::Time& startedAt) const;
  // True when the file is gone (a missing file included).
  bool RemovePending() const;
  // None when there is no file; an error when it cannot be read or decoded.
  base::Result<std::optional<PendingCheckoutFile>> LoadPending() const;

  // A missing, unreadable or undecodable file gives two zero times.
  CheckoutReturnScope LoadReturnScope() const;
  // Writes the scope as it stands at now: a last checkout 24 hours old or
  // older and an ambiguity end not in the future are written as zero; both
  // zero deletes the file.
  void SaveReturnScope(CheckoutReturnScope scope, const base::Time& now) const;

 private:
  std::string dataDir_;
  std::function<void(const std::string&)> log_;
};

}  // namespace tavro::desktop
