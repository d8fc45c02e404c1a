#include "networkstatus/network_status.h"

#include <algorithm>
#include <array>

namespace tavro::networkstatus {

namespace {
constexpr std::array<CodeInfo, 10> kCodes{{
    {Code::kNoNetwork, "the device has no usable network"},
    {Code::kNoInternet, "a network without internet"},
    {Code::kAPIUnreachable, "the internet works but no API address answers"},
    {Code::kTimeout, "the request timed out"},
    {Code::kMaintenance, "the service is in maintenance"},
    {Code::kServerError, "the service answered with a server error"},
    {Code::kClockWrong, "the device clock is wrong"},
    {Code::kTunnelStart, "the tunnel to the chosen node could not be started"},
    {Code::kNetworkLostVPN, "the device's network went away while a VPN context holds"},
    {Code::kUnclassified, "an unclassified failure"},
}};
}  // namespace

std::span<const CodeInfo> Codes() {
  return kCodes;
}

bool IsKnownCode(std::string_view code) {
  return std::any_of(kCodes.begin(), kCodes.end(), [&](const CodeInfo& c) { return base::ToWire(c.code) == code; });
}

FailurePtr NewFailure(networkstatus::Code code, const State& state, std::string entry, Error cause) {
  auto f = std::make_shared<Failure>();
  f->Code = code;
  f->State = state;
  f->Entry = std::move(entry);
  f->Cause = std::move(cause);
  return f;
}

Error FailureError(const FailurePtr& f) {
  if (!f) return {};
  return base::MakeError(f->Text(), {f->Cause}, f);
}

FailurePtr AsFailure(const Error& err) {
  const FailurePtr* p = base::As<FailurePtr>(err);
  return p ? *p : nullptr;
}

void Wake::Notify() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

bool Wake::Arm(base::CancelFunc cancel) {
  std::lock_guard<std::mutex> l(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  cancel_ = std::move(cancel);
  return false;
}

void Wake::Disarm() {
  std::lock_guard<std::mutex> l(mu_);
  cancel_ = nullptr;
  pending_ = false;
}

Subscription::~Subscription() {
  if (stop_) stop_();
  // task_ joins as it is destroyed.
}

std::optional<State> Subscription::Take(const base::Context& ctx) {
  return values_->Take(ctx);
}
std::optional<State> Subscription::TryTake() {
  return values_->TryTake();
}
bool Subscription::Closed() const {
  return values_->Closed();
}

class Poller {
 public:
  static std::unique_ptr<Subscription> Start(const base::Context& ctx, Source& source, base::Clock& clock,
                                             std::shared_ptr<Wake> wake) {
    std::unique_ptr<Subscription> sub(new Subscription());
    auto [runCtx, stop] = base::WithCancel(ctx);
    sub->stop_ = stop;
    sub->task_ = std::jthread([runCtx = runCtx, &source, &clock, wake = std::move(wake), values = sub->values_] {
      Run(runCtx, source, clock, wake.get(), *values);
    });
    return sub;
  }

 private:
  static void Run(const base::Context& ctx, Source& source, base::Clock& clock, Wake* wake,
                  base::LatestValue<State>& out) {
    State last = source.Snapshot();
    out.Put(last);
    base::SteadyTime nextTick = clock.Steady() + kPollInterval;
    while (!ctx.Done()) {
      bool woken = false;
      if (wake) {
        auto [waitCtx, cancel] = base::WithCancel(ctx);
        if (wake->Arm(cancel)) {
          woken = true;
        } else {
          // A wake or the end of the watch ends it early; both are told apart below.
          (void)clock.Sleep(waitCtx, std::max(base::Duration::zero(), nextTick - clock.Steady()));
          woken = waitCtx.Done() && !ctx.Done();
        }
        wake->Disarm();
        cancel();
      } else {
        (void)clock.Sleep(ctx, std::max(base::Duration::zero(), nextTick - clock.Steady()));  // the end of the watch is checked next
      }
      if (ctx.Done()) break;
      if (!woken) {
        // Ticks keep their one-second rhythm, whatever the wakes in between.
        const base::SteadyTime now = clock.Steady();
        while (nextTick <= now) nextTick += kPollInterval;
      }
      State s = source.Snapshot();
      if (s == last) continue;
      last = s;
      // The reader may not have taken the previous value: the slot keeps only
      // the newest one.
      out.Put(std::move(s));
    }
    out.Close();
  }
};

std::unique_ptr<Subscription> watch(const base::Context& ctx, Source& source, base::Clock& clock,
                                    std::shared_ptr<Wake> wake) {
  return Poller::Start(ctx, source, clock, std::move(wake));
}

std::unique_ptr<Subscription> systemSource::Subscribe(const base::Context& ctx) {
  return watch(ctx, *this, *clock_, nullptr);
}

}  // namespace tavro::networkstatus
