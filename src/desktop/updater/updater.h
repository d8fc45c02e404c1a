// The direct-download updater: fetches the package the remote configuration
// offers (HTTPS from one download host only) into the "updates" folder,
// checks its size and SHA-256 after the download and again before it is
// opened, and hands the verified file to the desktop's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apirecords/records_config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/wire_enum.h"
#include "httptransport/transport.h"
#include "desktop/records/update_records.h"

namespace tavro::desktop {

struct UpdaterOptions {
  std::string dir;  // the updates folder
  std::shared_ptr<httptransport::Transport> transport;
  // The one download host, and its port.
  std::string allowedHost;
  int allowedPort = 443;
  // Opens the verified file; the error is the start failure.
  std::function<base::Error(const std::string& path)> launch;
  base::Clock* clock = &base::SystemClock();  // never null
  base::Duration connectTimeout = std::chrono::seconds(30);
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails.
  long lowSpeedBytes = 1024;
  base::Duration lowSpeedTime = std::chrono::seconds(60);
  // The limit of one whole request, body included.
  base::Duration overallTimeout = std::chrono::minutes(30);
  base::Duration cancelWait = std::chrono::seconds(5);
  int maxRedirects = 4;
  // Each of the user's actions ("start", "cancel", "install") with its error
  // and the status after it.
  std::function<void(const std::string& action, const base::Error& err, const UpdateStatus& status)> record;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The URL check: https, the allowed host and port, no user information,
  // a non-empty path.
  base::Error CheckURL(std::string_view url) const;
  base::Error Validate(const std::optional<apirecords::DirectDownload>& d, const std::string& latest) const;

  base::Result<UpdateStatus> Start(const std::string& latest, const std::optional<apirecords::DirectDownload>& d);
  UpdateStatus Status() const;
  UpdateStatus Cancel();
  UpdateStatus Wait();
  base::Error Install();

  // The user's actions, each one recorded. The start takes the offered
  // version and download ("direct update unavailable" without one) and
  // answers the status even when the offer is refused.
  base::Result<UpdateStatus> UserStart(const std::string& latest, const std::optional<apirecords::DirectDownload>& d);
  UpdateStatus UserCancel();
  base::Result<UpdateStatus> UserInstall();

 private:
  void record(const std::string& action, const base::Error& err, const UpdateStatus& status) const;
  struct Run;
  struct Download;
  base::Error fetch(const std::shared_ptr<Run>& run, const std::string& path, const apirecords::DirectDownload& d);
  // The request and its redirects; the final reply with its body written.
  base::Result<httptransport::HTTPResponse> transfer(const std::shared_ptr<Run>& run, Download& dl,
                                           const apirecords::DirectDownload& d);
  // The reply checked and the partial file moved into place.
  base::Error keepDownload(const std::shared_ptr<Run>& run, Download& dl, const std::string& path,
                           const apirecords::DirectDownload& d, const httptransport::HTTPResponse& resp);
  // Progress and state belong to the current download only.
  void editCurrent(const std::shared_ptr<Run>& run, const std::function<void(UpdateStatus&)>& edit);
  base::Error verifyFile(const std::string& path, const apirecords::DirectDownload& d) const;
  void run(std::shared_ptr<Run> r);
  void setFailed(const base::Error& err);

  const UpdaterOptions opts_;
  mutable std::mutex mu_;  // over everything below; never held across the transfer, a file check or the launch
  UpdateStatus status_;
  std::optional<apirecords::DirectDownload> download_;
  std::string path_;
  std::shared_ptr<Run> current_;
  // One task per download; joined on destruction.
  base::TaskGroup tasks_;
};

}  // namespace tavro::desktop
