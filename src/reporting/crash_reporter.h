// The crash reporter: crash and error events for the crash relay. It follows
// the reporting manager's state (a client exists only while crash reporting
// is active), scrubs every event before it leaves the process, limits
// non-fatal events by sampling and by a daily allowance of distinct
// fingerprints, keeps the last five API requests as context, reports the
// daemon's abnormal exits, and keeps a run marker for its own process so
// that a fatal crash is replayed at the next start.
//
// Lock order: mu_ before the manager's lock. mu_ is never held while an
// event is captured or while the sender sends.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "reporting/crash_event.h"
#include "reporting/crash_transport.h"
#include "reporting/manager.h"
#include "servicecrash/servicecrash.h"

namespace tavro::reporting {

inline constexpr size_t kRecentRequests = 5;
inline constexpr size_t kDeliveredIDs = 30;
inline constexpr size_t kSenderBuffer = 30;
inline constexpr int64_t kFingerprintsPerDay = 10;

struct RecentRequest {
  std::string rid;
  std::string route;
  int64_t status = 0;
  base::Time t;

  static constexpr auto JsonFields() {
    using T = RecentRequest;
    return std::make_tuple(json::F("rid", &T::rid), json::F("route", &T::route), json::F("status", &T::status),
                           json::F("t", &T::t));
  }
};

// What "metadata.json" beside the run markers holds.
struct UIRuntimeMetadata {
  std::string Release;
  std::string Dist;
  std::string Environment;
  std::vector<RecentRequest> Recent;

  static constexpr auto JsonFields() {
    using T = UIRuntimeMetadata;
    return std::make_tuple(json::F("Release", &T::Release), json::F("Dist", &T::Dist),
                           json::F("Environment", &T::Environment), json::F("Recent", &T::Recent));
  }
};

// The daily allowance of non-fatal fingerprints ("crash-limits.json").
struct CrashLimits {
  std::string day;
  int64_t count = 0;
  std::map<std::string, bool> fingerprints;

  static constexpr auto JsonFields() {
    using T = CrashLimits;
    return std::make_tuple(json::F("day", &T::day), json::F("count", &T::count),
                           json::F("fingerprints", &T::fingerprints));
  }
};

// "tavro-linux@<version>+<build>", or "tavro-linux@<version>" without a build number.
std::string ReleaseName(const std::string& version, const std::string& build);

class CrashReporter : public std::enable_shared_from_this<CrashReporter> {
 public:
  static std::shared_ptr<CrashReporter> New(std::shared_ptr<Manager> manager);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Reports the exception that ends the main task as a fatal event, waits
  // up to 2 seconds for it, and rethrows it.
  [[noreturn]] void UIRecover(std::exception_ptr e);
  // True when the event was accepted for sending.
  bool CaptureNonFatal(const std::string& category, const base::Error& err);
  void ObserveRequest(const std::string& requestID, const std::string& route, int status, const base::Time& at);
  std::string LastRequestID() const;
  // True when nothing is left unsent.
  bool Flush(base::Duration limit);
  // Reports each abnormal daemon exit once; only while crash reporting is
  // active, so an exit is never claimed without being sent.
  base::Error ConsumeServiceExit(const std::string& folder);
  void Close();

  // Building blocks, exposed for the tests.
  bool capture(CrashEvent e);
  std::optional<CrashEvent> beforeSend(CrashEvent e);
  bool allowFingerprint(const std::string& fingerprint);
  bool didDeliver(const std::string& eventID) const;
  bool HasClient() const;
  std::string UIRunMarker() const;

 private:
  explicit CrashReporter(std::shared_ptr<Manager> manager);
  struct Client;
  void applyState();
  std::vector<CrashEvent> startUIRuntimeLocked(const State& st);
  void stopUIRuntimeLocked();
  void persistUIRecentLocked();
  void recordDelivery(const EnvelopeRequest& req);
  std::shared_ptr<Client> takeClientLocked();
  bool crashSample(double rate) const;
  // The event's tags; the recent requests also go into its contexts.
  json::Value crashTags(const State& st, const std::string& category, json::Value& o);
  std::string dir(const char* name) const;

  std::shared_ptr<Manager> manager_;
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  bool closed_ = false;
  std::function<void()> unsubscribe_;
  std::deque<RecentRequest> recent_;
  CrashLimits limits_;
  std::optional<servicecrash::Run> uiRun_;
  std::deque<std::string> delivered_;
  UIRuntimeMetadata uiMetadata_;
};

}  // namespace tavro::reporting
