// The diagnostics state of one account session: whether uploads are offered,
// the service's pending request and its verbose window, and the one
// diagnostics operation (an upload, an answer to the request, feedback) that
// may run at a time. Every failure reaches the page as an AppError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/diagnostics.h"
#include "apirecords/records_config.h"
#include "appconfig/snapshot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/diagnostics/diagnostics_records.h"
#include "logging/journal.h"

namespace tavro::desktop {

// The errors of this concern (AppError values).
base::Error diagnosticsDisabledError();       // "not_implemented", 501, "DIAGNOSTICS_DISABLED"
base::Error diagnosticsBusyError();           // "conflict", "DIAGNOSTICS_BUSY", retryable
base::Error diagnosticsFeedbackSessionError(); // "conflict", 409, "DIAGNOSTICS_FEEDBACK_SESSION"
base::Error diagnosticsRequestClosedError();   // "conflict", 409, "DIAGNOSTICS_REQUEST_CLOSED"

// "amd64", "arm64", "386", "arm", ... for a uname machine text; other texts
// pass through lower-cased.
std::string goArch(std::string_view machine);
// "linux/<arch>" of the running machine.
std::string deviceInfo();
// The local offset from UTC at t: "+02:00", "-05:30", "+00:00".
std::string utcOffsetText(const base::Time& t);

struct DiagnosticsSessionOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The session coordinator's current generation and whether it is signed in.
  std::function<uint64_t()> generation;
  std::function<bool()> signedIn;
  // Fetches the remote configuration and builds its snapshot (not installed).
  std::function<base::Result<appconfig::Snapshot>(const base::Context&)> fetchConfig;
  // The journal's verbose window (the zero time closes it).
  std::function<void(const base::Time&)> setVerboseUntil;
  // The diagnostics service.
  std::function<base::Result<api::DiagnosticsUploadResponse>(const base::Context&, std::string_view archive,
                                                              const std::string& trigger,
                                                              const std::string& feedbackID,
                                                              const std::string& requestID)>
      upload;
  std::function<base::Result<apirecords::DiagnosticsRequest>(const base::Context&, const std::string& requestID, bool accept)>
      requestAction;
  std::function<base::Result<api::FeedbackResponse>(const base::Context&, const api::FeedbackRequest&)> createFeedback;
  // The archive of both journals with its metadata.
  std::function<base::Result<std::string>(const base::Context&)> buildArchive;
  // One journal record.
  std::function<void(const logging::Record&)> record;
  // Hands an authentication failure to the session coordinator (scope
  // "write", the coordinator's current generation).
  std::function<void(const base::Context&, const base::Error&)> handleAuthError;
  std::string platform = "linux";
  std::string appVersion;
  std::string deviceInfo = desktop::deviceInfo();
  base::Duration operationTimeout = std::chrono::seconds(45);
  base::Duration fetchTimeout = std::chrono::seconds(8);
  base::Duration fetchInterval = std::chrono::seconds(60);
  base::Duration authTimeout = std::chrono::seconds(15);
  size_t maxFeedbackIDs = 64;
};

class DiagnosticsSession {
 public:
  explicit DiagnosticsSession(DiagnosticsSessionOptions opts);
  DiagnosticsSession(const DiagnosticsSession&) = delete;
  DiagnosticsSession& operator=(const DiagnosticsSession&) = delete;

  // The diagnostics part of a snapshot; with a generation, only while it is
  // still the current one.
  void applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> generation = std::nullopt);
  // Starts over for a new session (a running operation is cancelled).
  void clearDiagnosticsSession();

  // Never an error.
  DiagnosticsStatusOutput GetDiagnosticsStatus(const base::Context& ctx);
  base::Result<DiagnosticsUploadOutput> UploadDiagnostics(const base::Context& ctx, const std::string& source,
                                                          const std::string& feedbackID,
                                                          const std::string& requestID);
  base::Result<DiagnosticsStatusOutput> RespondDiagnosticsRequest(const base::Context& ctx,
                                                                  const std::string& requestID, bool accept);
  base::Result<FeedbackOutput> SubmitFeedback(const base::Context& ctx, const FeedbackInput& in);

 private:
  struct Operation {
    base::Context ctx;
    uint64_t generation = 0;
    std::function<void()> done;
  };

  base::Time now() const;
  uint64_t currentGeneration() const;
  DiagnosticsStatusOutput diagnosticsStatusLocked() const;
  void dropRequestLocked();
  void resetForGenerationLocked(uint64_t generation);
  bool uploadsEnabledLocked() const { return enabled_ && !disabled_; }
  base::Result<Operation> beginDiagnosticsOperation(const base::Context& ctx, bool requireEnabled);
  base::Result<DiagnosticsUploadOutput> uploadDiagnostics(const base::Context& ctx, uint64_t generation,
                                                          const std::string& source, const std::string& feedbackID,
                                                          const std::string& requestID);
  void handleDiagnosticsError(const base::Error& err, uint64_t generation);
  void handleDiagnosticsAuthError(const base::Context& ctx, const base::Error& err, uint64_t generation);

  const DiagnosticsSessionOptions opts_;

  // diagnosticsMu: before the journal store's mutex; never held across a
  // network call, the archive build or a settings read.
  mutable std::mutex mu_;
  bool busy_ = false;
  bool enabled_ = false;
  bool disabled_ = false;
  std::optional<apirecords::DiagnosticsRequest> request_;
  uint64_t generation_ = 0;
  std::map<std::string, uint64_t> feedback_;
  base::Time fetchAt_;
  base::Time verboseUntil_;
  base::CancelFunc cancel_;
};

}  // namespace tavro::desktop
