// The device's network as the client speaks about it: the state a platform
// source reports, the two-character network codes, the network failure error
// that carries a code, and the source interface with its poller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/latest_value.h"

namespace tavro::networkstatus {

using base::Error;

// The device's network state. The zero value is the unknown state.
struct State {
  bool Known = false;      // the source could tell the state at all
  bool Available = false;  // a usable network connection exists
  bool Internet = false;   // that connection reaches the internet
  std::string Interface;   // interface in use
  std::string Type;        // kind of network as the source names it

  bool operator==(const State&) const = default;

  static constexpr auto JsonFields() {
    namespace j = tavro::json;
    return std::make_tuple(j::F("known", &State::Known), j::F("available", &State::Available),
                           j::F("internet", &State::Internet), j::F("interface", &State::Interface, j::Omit::kEmpty),
                           j::F("type", &State::Type, j::Omit::kEmpty));
  }
};

// A two-character network code.
using Code = std::string;

inline constexpr std::string_view kNoNetwork = "N1";       // no usable network
inline constexpr std::string_view kNoInternet = "N2";      // a network without internet (maybe a sign-in page)
inline constexpr std::string_view kAPIUnreachable = "N3";  // internet works, no API address answers
inline constexpr std::string_view kTimeout = "N4";         // the request timed out
inline constexpr std::string_view kMaintenance = "S1";     // the service is in maintenance
inline constexpr std::string_view kServerError = "S2";     // the service answered with a server error
inline constexpr std::string_view kClockWrong = "T1";      // the device clock is wrong
inline constexpr std::string_view kTunnelStart = "V1";     // the tunnel to the node could not be started
inline constexpr std::string_view kNetworkLostVPN = "V2";  // the network went away while a VPN context holds
inline constexpr std::string_view kUnclassified = "A1";    // an unclassified failure

struct CodeInfo {
  std::string_view code;
  std::string_view meaning;
};

// Every code the client uses, with its meaning.
std::span<const CodeInfo> Codes();
// Whether code is one of Codes().
bool IsKnownCode(std::string_view code);

// The network failure error. It is shared by reference: a later step may set
// Cause or Elapsed on the one record and then build the error again with
// FailureError; every error built from it sees the same record.
struct Failure {
  networkstatus::Code Code;
  networkstatus::State State;
  std::string Entry;                   // the API base address active when the failure was built
  std::chrono::nanoseconds Elapsed{};  // request start to classification; zero when unset
  Error Cause;                         // the classified failure; empty when refused before any request
  std::string Evidence;                // how a clock failure was detected

  // The error text: the code alone.
  const std::string& Text() const { return Code; }
};

using FailurePtr = std::shared_ptr<Failure>;

// A new shared failure record.
FailurePtr NewFailure(std::string_view code, const State& state = {}, std::string entry = {}, Error cause = {});

// The error form of a failure: its text is the code, it wraps (unwraps to) the
// record's Cause as it is now, and it carries the record as its payload.
Error FailureError(const FailurePtr& f);

// The failure that err is or wraps; nullptr when there is none.
FailurePtr AsFailure(const Error& err);

// A request for an immediate snapshot, fed by a source's change notifications.
// Notify never blocks; a notification that arrives while the poller is busy is
// kept until its next wait.
class Wake {
 public:
  void Notify();

 private:
  friend class Poller;
  // Arms the wake for one wait: cancel runs at once when a notification is
  // pending, else on the next Notify. Returns whether a notification was pending.
  bool Arm(base::CancelFunc cancel);
  void Disarm();

  std::mutex mu_;
  bool pending_ = false;
  base::CancelFunc cancel_;
};

// The receiving end of one subscription: the newest state not yet taken. The
// subscription ends when its context ends, or when this object is destroyed;
// after that Take returns nullopt once the last value has been taken.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits for the next state; nullopt when the subscription has ended (and no
  // value is left) or ctx ended.
  std::optional<State> Take(const base::Context& ctx);
  std::optional<State> TryTake();
  bool Closed() const;

 private:
  friend class Poller;
  Subscription() = default;

  std::shared_ptr<base::LatestValue<State>> values_ = std::make_shared<base::LatestValue<State>>();
  base::CancelFunc stop_;
  std::jthread task_;  // declared last: stopped through stop_ and joined first
};

// A device network source.
class Source {
 public:
  virtual ~Source() = default;
  // The current state, without blocking.
  virtual State Snapshot() = 0;
  // Delivers the state at once and then every change, until ctx ends.
  virtual std::unique_ptr<Subscription> Subscribe(const base::Context& ctx) = 0;
};

// The poller behind every subscription: a snapshot at once, then one every
// second (and on every wake), delivered only when it differs from the last one
// delivered; the newest state always wins over one the reader has not taken.
// `source` must outlive the subscription; `wake` may be null.
std::unique_ptr<Subscription> watch(const base::Context& ctx, Source& source, base::Clock& clock,
                                    std::shared_ptr<Wake> wake = nullptr);

inline constexpr std::chrono::seconds kPollInterval{1};

// The Linux source: it cannot tell the device's state, so every snapshot is
// the unknown state and a subscription delivers that one state and then
// stays silent.
class systemSource : public Source {
 public:
  explicit systemSource(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  State Snapshot() override { return State{}; }
  std::unique_ptr<Subscription> Subscribe(const base::Context& ctx) override;

 private:
  base::Clock* clock_;
};

}  // namespace tavro::networkstatus
