/*
 * Holds the current snapshot and replaces it through one refresh at a time. The first caller of
 * Refresh becomes the leader and runs runRefresh, which fetches, builds, merges domains, installs
 * and saves; later callers wait on the shared Flight for its outcome. mu_ guards the snapshot and
 * flightMu_ the flight, and the two are never held together.
 */
#include "appconfig/manager.h"

#include "base/files.h"
#include "base/json.h"

namespace tavro::appconfig {

const base::Error ErrNoFetcher = base::Error::New("config fetcher not configured");

Manager::Manager(ManagerOptions opts)
    : fetcher_(std::move(opts.fetcher)),
      merger_(std::move(opts.merger)),
      cachePath_(std::move(opts.cachePath)),
      product_(std::move(opts.product)),
      platform_(std::move(opts.platform)),
      currentVersion_(std::move(opts.currentVersion)),
      build_(std::move(opts.build)),
      clock_(opts.clock) {
  if (!cachePath_.empty()) (void)base::RemoveStaleTempFiles(cachePath_);  // a crashed save's leftovers
  if (auto cached = loadCache()) {
    cached->FromCache = true;
    // The stored decision was taken for the version that ran when the cache was saved, which an
    // upgrade makes stale.
    cached->Update = Decide(currentVersion_, cached->Policy);
    if (merger_) merger_->MergeDomains(cached->APIDomains);
    current_ = std::move(*cached);
  }
}

Snapshot Manager::defaultSnapshot() const {
  Snapshot s;
  s.Flags = DefaultFeatureFlags();
  s.Update.Kind = kUpdateNone;
  s.Update.CurrentVersion = currentVersion_;
  s.ProbeTargets = DefaultProbeTargets();
  return s;
}

Snapshot Manager::Current() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (current_) return *current_;
  return defaultSnapshot();
}

std::optional<Snapshot> Manager::loadCache() const {
  if (cachePath_.empty()) return std::nullopt;
  auto text = base::ReadFile(cachePath_, 4u << 20);
  if (!text) return std::nullopt;
  auto snap = json::DecodeText<Snapshot>(*text);
  if (!snap) return std::nullopt;
  // The raw answer is parsed again, so switches and defaults of the running build apply instead of
  // those stored with the cache.
  if (snap->RawFlags) {
    snap->Flags = ParseFeatureFlags(snap->RawFlags);
  } else {
    snap->Flags.Present = false;
  }
  if (snap->ProbeTargets.empty()) snap->ProbeTargets = DefaultProbeTargets();
  return std::move(*snap);
}

void Manager::saveCache(const Snapshot& snap) const {
  if (cachePath_.empty()) return;
  const std::string dir = base::DirName(cachePath_);
  if (!dir.empty() && base::MakeDirs(dir, 0700)) return;
  // Works on a copy, so the AnalyticsUID is blanked in the file only and stays in the live
  // snapshot.
  Snapshot stored = snap;
  if (stored.ClientReporting) stored.ClientReporting->AnalyticsUID.clear();
  // Written whole through a temporary file, so a reader (the next start) sees
  // the previous cache or this one, never a torn mix. Failures are ignored.
  (void)base::WriteFileAtomic(cachePath_, json::DumpIndented(json::EncodeValue(stored), 2));
}

RefreshOutcome Manager::Refresh(const base::Context& ctx) {
  if (!fetcher_) return {Current(), ErrNoFetcher};

  // Goes round again only when the joined refresh failed because its leader gave up; this caller
  // may then lead the next one.
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lk(flightMu_);
      if (flight_) {
        flight = flight_;
      } else {
        flight = flight_ = std::make_shared<Flight>();
        leader = true;
      }
    }

    if (leader) {
      auto [snap, err] = runRefresh(ctx);
      // The outcome is published and flight_ cleared under one lock, so a newcomer either joins a
      // running flight or starts its own. Joiners hold their own shared_ptr, which keeps the
      // Flight alive after the reset.
      std::lock_guard<std::mutex> lk(flightMu_);
      flight->snapshot = snap;
      flight->err = err;
      flight->leaderGaveUp = err && ctx.Done();
      flight->done = true;
      flight_.reset();
      flightDone_.notify_all();
      return {std::move(snap), std::move(err)};
    }

    // Join the running refresh; stop waiting when our own context ends.
    auto reg = ctx.OnDone([this] {
      // Taking the lock before notifying keeps the wake-up from falling between a joiner's check
      // of ctx.Done() and its sleep, where it would be lost.
      std::lock_guard<std::mutex> lk(flightMu_);
      flightDone_.notify_all();
    });
    std::unique_lock<std::mutex> lk(flightMu_);
    flightDone_.wait(lk, [&] { return flight->done || ctx.Done(); });
    if (!flight->done) {
      // Released first, because Current() locks mu_ and copies a whole snapshot.
      lk.unlock();
      return {Current(), ctx.Err()};
    }
    // A refresh that failed because its own caller gave up says nothing about
    // this caller, whose context is still live: fetch again.
    if (!flight->leaderGaveUp || ctx.Done()) return {flight->snapshot, flight->err};
  }
}

RefreshOutcome Manager::runRefresh(const base::Context& ctx) {
  auto resp = fetcher_->FetchAppConfig(ctx, build_);
  // Nothing has been changed yet, so a failed fetch leaves snapshot, domains and cache as they
  // were.
  if (!resp) return {Current(), resp.error()};
  Snapshot snap = Build({.product = product_,
                         .platform = platform_,
                         .currentVersion = currentVersion_,
                         .fetchedAt = base::Time::FromSys(clock_->Now())},
                        *resp);
  if (merger_) merger_->MergeDomains(snap.APIDomains);
  {
    // Held for the assignment only, so callers of Current() don't wait for the file write below.
    std::lock_guard<std::mutex> lk(mu_);
    current_ = snap;
  }
  saveCache(snap);
  return {std::move(snap), base::Error()};
}

std::unique_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_unique<Manager>(std::move(opts)); }

}  // namespace tavro::appconfig
