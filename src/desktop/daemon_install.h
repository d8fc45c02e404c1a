// The background daemon: checking that it answers, installing or repairing it
// through the polkit elevation command with the user's consent, and the small
// host functions of the connect road (detach at quit, the direct outbound
// interface from the kernel's route table).
//
// The installation copies the daemon's payload from the folder of the running
// executable into a private staging folder and runs the staged daemon's own
// installer as root through the elevation command. The command is run by its
// absolute path with an argument vector (no shell), inherits no descriptor,
// has a time limit, and its output is read up to a bound.
//
// How App shows the results: every "daemon unavailable" result is
// BackgroundServiceUnavailable (connect_failure.h), which carries the
// interface record (kind "service_unavailable", code
// "LOCAL_SERVICE_UNAVAILABLE", help 59) as a UserError payload and also
// answers Is(ipc::ErrServiceUnavailable); a sandbox refusal holds a
// sandbox::PermissionError (kind "sandbox_permission"); a context's error is
// returned as it is (kind "cancelled" through App's mapping).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "ipc/client.h"
#include "sandbox/sandbox.h"

namespace tavro::api {
class Client;
}

namespace tavro::desktop {

// "background service repair cancelled": the user dismissed the elevation
// prompt. RepairCancelledError(cause) has the cause's text, wraps it and
// answers Is() for this sentinel.
extern const base::Error ErrBackgroundServiceRepairCancelled;
base::Error RepairCancelledError(const base::Error& cause);

inline constexpr const char* kPackagedDaemon = "/usr/lib/zelmar-vpn/rodudu";
inline constexpr const char* kElevationProgram = "/usr/bin/pkexec";
inline constexpr const char* kInstallTarget = "/opt/zelmar-vpn";
inline constexpr const char* kInstallFlag = "--install-linux-service";
inline constexpr const char* kStagingPrefix = "zelmar-install-";
inline constexpr const char* kRouteTable = "/proc/net/route";
inline constexpr const char* kTunnelInterface = "zelmar0";

// The installation payload, in copy order, with each file's mode.
struct PayloadFile {
  std::string_view name;
  unsigned mode;
};
std::span<const PayloadFile> InstallPayload();

// A staging folder that is removed, with its content, when this handle is
// destroyed or Remove() is called.
class StagingFolder {
 public:
  StagingFolder() = default;
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  StagingFolder(StagingFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingFolder& operator=(StagingFolder&& o) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { Remove(); }

  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
};

// Where staging folders go: XDG_RUNTIME_DIR when set and not empty, else
// TMPDIR when set and not empty, else "/tmp".
std::string StagingBase(const std::function<std::string(const std::string&)>& getenv);

// A new "zelmar-install-XXXXXX" folder (mode 0700) under base holding every
// payload file copied from sourceDir. On any failure nothing is left behind.
base::Result<StagingFolder> StageInstallPayload(const std::string& sourceDir, const std::string& base);

// Copies one regular file (a link or another kind of file is refused) to a
// destination that must not exist yet, created with mode (the umask applies)
// and flushed to disk.
base::Error CopyStagedFile(const std::string& source, const std::string& destination, unsigned mode);

// The interface of the default route with the lowest metric in a route table
// in the kernel's text form (the client's own tunnel interface excluded);
// empty when there is none.
std::string DefaultRouteInterface(std::string_view table);
// DefaultRouteInterface of the route table file; empty when it cannot be read.
std::string DirectOutboundInterface(const std::string& path = kRouteTable);

// The local address outbound traffic should leave from when it must bypass
// the tunnel; on Linux the engine binds to the interface instead, so empty.
std::string DirectSendThroughAddress(const base::Context& ctx);

// The service manager's state of the daemon ("start_pending", ...), or an
// error when it cannot tell; on Linux it never can.
using ServiceStateQuery = std::function<base::Result<std::string>()>;
// Asks the daemon something cheap; no error when it answered.
using ServiceProbe = std::function<base::Error(const base::Context&)>;

// Probes the daemon (750 ms per try) until it answers; keeps trying every
// interval within the budget only while the state query answers
// "start_pending". A cancellation of ctx gives its error; everything else
// that does not end in an answer BackgroundServiceUnavailable.
base::Error WaitBackgroundService(const base::Context& ctx, const ServiceStateQuery& query, const ServiceProbe& probe,
                                  base::Duration interval, base::Duration budget, base::Clock& clock);

// Tells the daemon that the client goes away while the tunnel stays
// ("DetachOwner" with a deadline of `bound` on a fresh context); the outcome
// is ignored. Nothing without a client.
void DetachServiceOwner(ipc::Client* daemon, base::Duration bound = std::chrono::seconds(3),
                        base::Clock& clock = base::SystemClock());

using PromptCallback = std::function<void()>;
// Runs the installation; called with the callback to run right before the
// elevation prompt appears.
using RepairLauncher = std::function<base::Error(const PromptCallback& prompt)>;

struct DaemonInstallerOptions {
  std::shared_ptr<ipc::Client> daemon;  // absent: no daemon client
  base::Clock* clock = &base::SystemClock();  // never null
  bool hostNetwork = true;
  // The elevation command, by absolute path.
  std::string elevationProgram = kElevationProgram;
  // The payload's folder; empty: the folder of the running executable.
  std::string payloadDir;
  // Where the staging folder goes; empty: StagingBase of the environment.
  std::string stagingBase;
  std::string packagedDaemon = kPackagedDaemon;
  std::string installTarget = kInstallTarget;
  // sandbox::Kind when absent.
  std::function<sandbox::SandboxKind()> sandboxKind;
  // The service manager's state; service::WindowsServiceStatus when absent.
  ServiceStateQuery serviceState;
  // Replaces the installation launch (tests, other platforms).
  RepairLauncher repairLauncher;
  // The first-connect funnel's permission prompt and its result
  // ("granted" / "denied").
  std::function<void()> permissionPrompt;
  std::function<void(std::string_view result)> permissionResult;
  // A support-log line (the writer redacts it).
  std::function<void(const std::string&)> log;
  // Bounds of the installer run.
  base::Duration installTimeLimit = std::chrono::minutes(10);
  size_t maxInstallerOutput = 16 * 1024;
  // Bounds of the daemon checks.
  base::Duration ensureBudget = std::chrono::seconds(20);
  base::Duration repairWait = std::chrono::seconds(20);
  base::Duration detachBound = std::chrono::seconds(3);
};

class DaemonInstaller {
 public:
  explicit DaemonInstaller(DaemonInstallerOptions opts);

  // The daemon answers: nothing. Otherwise, off the host network nothing
  // either; a cancellation its error; inside a sandbox the sandbox's
  // permission error; else BackgroundServiceUnavailable.
  base::Error EnsureBackgroundService(const base::Context& ctx);

  // Installs or repairs the daemon (the user sees the elevation prompt) and
  // waits for it to answer. A refusal inside a sandbox is its permission
  // error; a dismissed prompt records "denied"; every other failure, and a
  // daemon still silent after the wait, is BackgroundServiceUnavailable.
  base::Error RepairBackgroundService(const base::Context& ctx);

  // The replacement launcher when set, else LaunchBackgroundServiceRepair.
  base::Error LaunchServiceRepair(const PromptCallback& prompt);
  base::Error LaunchBackgroundServiceRepair(const PromptCallback& prompt);

  void DetachServiceOwner();

 private:
  base::Error probe(const base::Context& ctx);
  base::Error runInstaller(const std::string& stagedDaemon);

  DaemonInstallerOptions opts_;
  base::Clock* clock_;
};

}  // namespace tavro::desktop
