#include "desktop/commerce/checkout_files.h"

#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/commerce/profile.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

constexpr const char* kPendingFile = "checkout-pending.json";
constexpr const char* kReturnScopeFile = "checkout-return-scope.json";
constexpr auto kLastCheckoutKept = std::chrono::hours(24);

}  // namespace

CheckoutFiles::CheckoutFiles(std::string dataDir, std::function<void(const std::string&)> log)
    : dataDir_(std::move(dataDir)), log_(std::move(log)) {}

std::string CheckoutFiles::pendingPath() const { return dataDir_.empty() ? "" : base::JoinPath(dataDir_, kPendingFile); }

std::string CheckoutFiles::returnScopePath() const {
  return dataDir_.empty() ? "" : base::JoinPath(dataDir_, kReturnScopeFile);
}

base::Error CheckoutFiles::SavePending(const std::string& key, const base::Time& startedAt) const {
  if (dataDir_.empty() || !ids::IsUUID(key) || startedAt.IsZero()) {
    return base::Error::New("invalid checkout attempt");
  }
  PendingCheckoutFile f{key, startedAt, true};
  if (base::Error e = base::MakeDirs(dataDir_, 0700)) return e;
  return base::WriteFileAtomic(pendingPath(), json::EncodeText(f), {0600, true});
}

bool CheckoutFiles::RemovePending() const {
  if (dataDir_.empty()) return true;
  if (base::Error e = base::RemoveFile(pendingPath())) {
    if (log_) log_("pending checkout removal failed");
    return false;
  }
  return true;
}

base::Result<std::optional<PendingCheckoutFile>> CheckoutFiles::LoadPending() const {
  if (dataDir_.empty()) return std::optional<PendingCheckoutFile>{};
  auto data = base::ReadFile(pendingPath(), 1u << 16);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<PendingCheckoutFile>{};
    return base::Fail(data.error());
  }
  if (base::HasPrefix(*data, kByteOrderMark)) return base::Fail(byteOrderMarkError());
  auto f = json::DecodeText<PendingCheckoutFile>(*data);
  if (!f) return base::Fail(f.error());
  return std::optional<PendingCheckoutFile>(std::move(*f));
}

CheckoutReturnScope CheckoutFiles::LoadReturnScope() const {
  if (dataDir_.empty()) return {};
  auto data = base::ReadFile(returnScopePath(), 1u << 16);
  if (!data) return {};
  if (base::HasPrefix(*data, kByteOrderMark)) return {};
  auto f = json::DecodeText<CheckoutReturnScope>(*data);
  if (!f) return {};
  return *f;
}

void CheckoutFiles::SaveReturnScope(CheckoutReturnScope scope, const base::Time& now) const {
  if (dataDir_.empty()) return;
  if (!scope.LastCheckoutAt.IsZero() && !now.Before(scope.LastCheckoutAt.Add(kLastCheckoutKept))) {
    scope.LastCheckoutAt = base::Time();
  }
  if (!scope.AmbiguousUntil.IsZero() && !scope.AmbiguousUntil.After(now)) scope.AmbiguousUntil = base::Time();
  if (scope.LastCheckoutAt.IsZero() && scope.AmbiguousUntil.IsZero()) {
    (void)base::RemoveFile(returnScopePath());
    return;
  }
  base::Error e = base::MakeDirs(dataDir_, 0700);
  if (!e) e = base::WriteFileAtomic(returnScopePath(), json::EncodeText(scope), {0600, true});
  if (e && log_) log_("checkout return scope save failed");
}

}  // namespace tavro::desktop
