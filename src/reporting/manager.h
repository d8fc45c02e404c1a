// The reporting manager: the two install identifiers, the user's reporting
// preferences and consent, the remote reporting settings, the queue of
// analytics events with its daily counters, and the loop that sends the queue
// to the analytics relay every 10 seconds. Everything but the back-off lives
// in "reporting.json" in the reporting folder.
//
// Locks: flushMu_ (one flush at a time) before mu_ (the record and every
// field). Listeners and the option callbacks are always called without mu_;
// the callbacks may take locks of their owner, so callers of CurrentState
// must not hold those.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "httptransport/transport.h"

namespace tavro::reporting {

extern const base::Error ErrDirectoryRequired;   // "reporting directory required"
extern const base::Error ErrInvalidIdentifiers;  // "invalid reporting identifiers"
extern const base::Error ErrClosed;              // "reporting closed"
extern const base::Error ErrRetryBackoff;        // "analytics retry backoff"
extern const base::Error ErrInvalidAnalyticsURL; // "invalid analytics API URL"
extern const base::Error ErrAnalyticsHTTPS;      // "analytics API requires HTTPS"
extern const base::Error ErrRateLimited;         // "analytics rate limited"

inline constexpr size_t kMaxQueue = 500;
inline constexpr size_t kMaxBatch = 100;
inline constexpr size_t kMaxBatchBytes = 262144;
inline constexpr size_t kMaxReplyRead = 4096;
inline constexpr double kDefaultErrorSampleRate = 0.25;
inline constexpr int64_t kAcknowledgedConsentVersion = 1;

// The user's choices; the page reads the same object.
struct Preferences {
  bool usage_analytics = false;
  bool crash_reports = false;
  int64_t consent_version = 0;
  bool needs_consent = false;

  static constexpr auto JsonFields() {
    using T = Preferences;
    return std::make_tuple(json::F("usage_analytics", &T::usage_analytics), json::F("crash_reports", &T::crash_reports),
                           json::F("consent_version", &T::consent_version),
                           json::F("needs_consent", &T::needs_consent));
  }
};

// The reporting settings of the remote configuration.
struct Config {
  bool Known = false;
  bool AnalyticsEnabled = false;
  bool CrashEnabled = false;
  std::optional<std::map<std::string, double>> AnalyticsSample;
  double ErrorSampleRate = kDefaultErrorSampleRate;
  int64_t PolicyVersion = 0;
  std::string RegionTier;
  std::string Member;
  std::string UID;  // in memory only, never written
};

// One queued analytics event.
struct Event {
  std::string event;
  json::Value properties = json::Value::object();
  base::Time timestamp;
};

// What listeners see.
struct State {
  bool AnalyticsEnabled = false;  // analytics is active
  bool CrashEnabled = false;      // crash reporting is active
  double ErrorSampleRate = kDefaultErrorSampleRate;
  int64_t ConsentVersion = 0;
  std::string Version;
  std::string Build;
  std::string Channel = "direct";
  std::string Environment;
  std::string BaseURL;
  std::string ConnectionState = "disconnected";
  std::string SentryInstallID;
  int APIIndex = 0;
};

struct Options {
  std::string Directory;  // required
  std::string Version;
  std::string Build;
  std::string Channel;  // the release channel
  std::function<std::string()> BaseURL;
  std::function<int()> APIIndex;
  std::function<std::string()> ConnectionState;
  // The transport of analytics batches (and the base of crash envelopes);
  // null: a transport of the manager's own.
  std::shared_ptr<httptransport::Transport> HTTPClient;
  std::string Region;
  // Clock of timestamps, day boundaries, back-offs and the flush loop.
  base::Clock* clock = &base::SystemClock();
  // A uniform number in [0, 1), none when the source fails; empty: 53 bits
  // of the cryptographic random source.
  std::function<std::optional<double>()> uniform;
  // One support-log line (an event dropped for its size).
  std::function<void(const std::string&)> supportLog;
  // Run the 10-second flush loop (tests flush by hand).
  bool startLoop = true;
};

// "test", "production" or "dev" for a release channel.
std::string EnvironmentFor(const std::string& channel);
// Whether a new install in the region needs consent.
bool requiresConsent(std::string_view region);
// A uniform number in [0, 1) from 53 bits of the cryptographic random source.
std::optional<double> CryptoUniform();

class Manager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Preferences GetPreferences() const;
  std::string InstallID() const;
  std::string SentryInstallID() const;
  bool UserConsent() const;
  const std::string& ReportingDirectory() const { return opts_.Directory; }
  std::shared_ptr<httptransport::Transport> HTTPClient() const { return client_; }
  base::Clock& clock() const { return *opts_.clock; }
  const Options& options() const { return opts_; }

  State CurrentState() const;
  // Registers a listener and calls it once at once; the result removes it.
  std::function<void()> SubscribeState(std::function<void(const State&)> listener);

  void ApplyConfig(Config cfg);
  base::Error SetPreferences(bool usageAnalytics, bool crashReports);
  base::Error AcknowledgeConsent();
  void ClearIdentity();
  void UpdateMembership(const std::string& member);
  void Open(bool cold);
  // Flushes once more (2 s) and stops the loop; every operation is inert afterwards.
  void Close();

  // Queues one event of the schema, subject to consent, caps and sampling.
  void Track(const std::string& event, const json::Value& properties);
  // Sends the queue in batches; the error is only informative.
  base::Error Flush(const base::Context& ctx);

  // For tests and diagnostics: a copy of the queue.
  std::vector<Event> Queue() const;
  // The instant before which no batch is sent (zero: none).
  base::Time RetryAfter() const;

 private:
  explicit Manager(Options opts);
  struct Persisted {
    std::string installID;
    std::string sentryInstallID;
    base::Time installedAt;
    Preferences preferences;
    Config config;
    std::vector<Event> queue;
    uint64_t sequence = 0;
    bool firstConnect = false;
    std::string limitDay;
    int64_t failedCount = 0;
    int64_t openCount = 0;
    base::Time lastOpen;
  };
  static std::string encode(const Persisted& p);
  static base::Error decode(const std::string& text, Persisted& out);
  base::Error load();
  void freshRecordLocked();
  base::Error persistLocked();
  bool analyticsActiveLocked() const;
  bool crashActiveLocked() const;
  void dropQueueUnlessAllowedLocked();
  void cancelExchangeLocked();
  void notify();
  void enqueueLocked(const std::string& event, json::Value properties);
  base::Error savePreferencesLocked(bool usage, bool crash, int64_t version, bool needsConsent);
  std::optional<double> uniform() const;
  base::Time now() const { return base::Time::FromSys(opts_.clock->Now()); }
  void runLoop(base::Context stop);

  // One batch taken from the queue for a send; none when nothing is sent
  // (err then says why, or is empty).
  struct FlushBatch {
    std::vector<Event> events;
    uint64_t generation = 0;
    base::Context child;
    base::CancelFunc cancel;
    base::Error err;
  };
  // What a batch came to: another may follow, or the flush ends with err.
  struct FlushStep {
    bool more = false;
    base::Error err;
  };
  FlushBatch takeBatch(const base::Context& ctx, const State& state);
  FlushStep sendBatch(const State& state, FlushBatch& b);
  // The first event, too large on its own, leaves the queue.
  FlushStep dropOversized(FlushBatch& b);
  FlushStep settleReply(const FlushBatch& b, const base::Result<httptransport::HTTPResponse>& reply, const base::Time& retryAt);

  Options opts_;
  std::shared_ptr<httptransport::Transport> client_;
  mutable std::mutex flushMu_;
  mutable std::mutex mu_;
  Persisted disk_;
  bool closed_ = false;
  base::Time retryAfter_;
  base::CancelFunc activeCancel_;
  base::CancelFunc stop_;
  std::map<uint64_t, std::function<void(const State&)>> listeners_;
  uint64_t listenerID_ = 0;
  uint64_t generation_ = 0;
  std::jthread loop_;
};

}  // namespace tavro::reporting
