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
#include "base/wire_enum.h"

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

// A two-character network code; kNone (written as nothing) when a failure
// carries none.
enum class Code {
  kNone,
  kNoNetwork,       // "N1": no usable network
  kNoInternet,      // "N2": a network without internet (maybe a sign-in page)
  kAPIUnreachable,  // "N3": internet works, no API address answers
  kTimeout,         // "N4": the request timed out
  kMaintenance,     // "S1": the service is in maintenance
  kServerError,     // "S2": the service answered with a server error
  kClockWrong,      // "T1": the device clock is wrong
  kTunnelStart,     // "V1": the tunnel to the node could not be started
  kNetworkLostVPN,  // "V2": the network went away while a VPN context holds
  kUnclassified,    // "A1": an unclassified failure
};
inline constexpr base::WireName<Code> kCodeNames[] = {
    {Code::kNone, ""},           {Code::kNoNetwork, "N1"},
    {Code::kNoInternet, "N2"},   {Code::kAPIUnreachable, "N3"},
    {Code::kTimeout, "N4"},      {Code::kMaintenance, "S1"},
    {Code::kServerError, "S2"},  {Code::kClockWrong, "T1"},
    {Code::kTunnelStart, "V1"},  {Code::kNetworkLostVPN, "V2"},
    {Code::kUnclassified, "A1"},
};
constexpr auto WireNames(Code) {
  return std::span(kCodeNames);
}

struct CodeInfo {
  networkstatus::Code code;
  std::string_view meaning;
};

// Every code the client uses, with its meaning.
std::span<const CodeInfo> Codes();
// Whether code is the wire text of one of Codes().
bool IsKnownCode(std::string_view code);

// The network failure error. It is shared by reference: a later step may set
// Cause or Elapsed on the one record and then build the error again with
// FailureError; every error built from it sees the same record.
struct Failure {
  networkstatus::Code Code = networkstatus::Code::kNone;
  networkstatus::State State;
  std::string Entry;                   // the API base address active when the failure was built
  std::chrono::nanoseconds Elapsed{};  // request start to classification; zero when unset
  Error Cause;                         // the classified failure; empty when refused before any request
  std::string Evidence;                // how a clock failure was detected

  // The error text: the code alone.
  std::string Text() const { return std::string(base::ToWire(Code)); }
};

using FailurePtr = std::shared_ptr<Failure>;

// A new shared failure record.
FailurePtr NewFailure(networkstatus::Code code, const State& state = {}, std::string entry = {}, Error cause = {});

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
