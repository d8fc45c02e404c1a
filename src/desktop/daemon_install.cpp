#include "desktop/daemon_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/strings.h"
#include "desktop/connect_failure.h"
#include "desktop/sandbox_preflight.h"
#include "netintel/network_intel_gate.h"
#include "process/run.h"
#include "sandbox/sandbox.h"
#include "service/service.h"

namespace tavro::desktop {

using base::Error;

const Error ErrBackgroundServiceRepairCancelled = Error::New("background service repair cancelled");

Error RepairCancelledError(const Error& cause) {
  return base::MakeError(cause.Text(), {cause}).Tagged(ErrBackgroundServiceRepairCancelled);
}

namespace {

constexpr std::array<PayloadFile, 5> kPayload{{
    {"rodudu", 0755},
    {"tun2socks", 0755},
    {"geoip.dat", 0644},
    {"geosite.dat", 0644},
    {"zelmar-vpn.service.in", 0644},
}};

constexpr auto kProbeLimit = std::chrono::milliseconds(750);
constexpr auto kProbeInterval = std::chrono::milliseconds(250);

// Closes the descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error number (0 on success).
  int Close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Result<std::string> executableDir() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  return base::DirName(std::string_view(buf.data(), static_cast<size_t>(n)));
}

// The blank-separated fields of a line (the route table separates by tabs).
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// An error text as one support-log line: line breaks and other control
// characters become blanks, and the installer's output is cut at a bound.
std::string oneLine(std::string text) {
  constexpr size_t kMaxLine = 2048;
  if (text.size() > kMaxLine) text = text.substr(0, kMaxLine) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::span<const PayloadFile> InstallPayload() { return kPayload; }

StagingFolder& StagingFolder::operator=(StagingFolder&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void StagingFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // does not follow links inside
  path_.clear();
}

std::string StagingBase(const std::function<std::string(const std::string&)>& getenv) {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string v = getenv ? getenv(name) : std::string();
    if (!v.empty()) return v;
  }
  return "/tmp";
}

Error CopyStagedFile(const std::string& source, const std::string& destination, unsigned mode) {
  // Non-blocking, so that a FIFO put in the payload's place cannot hold the
  // open; only a regular file gets past the check below.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return base::PathError("open", source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::PathError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("open {}: not a regular file", source);
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return base::PathError("open", destination, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", source, errno);
    }
    if (n == 0) break;
    if (Error e = writeAll(out.get(), buf, static_cast<size_t>(n), destination)) return e;
  }
  if (::fsync(out.get()) != 0) return base::PathError("sync", destination, errno);
  if (int err = out.Close()) return base::PathError("close", destination, err);
  return {};
}

base::Result<StagingFolder> StageInstallPayload(const std::string& sourceDir, const std::string& base) {
  std::string tmpl = base::JoinPath(base, std::string(kStagingPrefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  StagingFolder folder(tmpl);  // mode 0700 from mkdtemp; removed again on any failure below
  for (const PayloadFile& f : kPayload) {
    std::string name(f.name);
    if (Error e = CopyStagedFile(base::JoinPath(sourceDir, name), base::JoinPath(folder.path(), name), f.mode)) {
      return base::Fail(e);
    }
  }
  return folder;
}

std::string DefaultRouteInterface(std::string_view table) {
  std::vector<std::string> lines = base::Split(table, "\n");
  std::string best;
  uint64_t bestMetric = uint64_t{1} << 63;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = fieldsOf(lines[i]);
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    if (fields[0] == kTunnelInterface) continue;
    uint64_t metric = 0;
    std::string_view m = fields[6];
    auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), metric);
    if (ec != std::errc() || end != m.data() + m.size()) continue;
    if (metric >= bestMetric) continue;
    bestMetric = metric;
    best = std::string(fields[0]);
  }
  return best;
}

std::string DirectOutboundInterface(const std::string& path) {
  auto text = base::ReadFile(path, 1u << 20);
  if (!text) return {};
  return DefaultRouteInterface(*text);
}

std::string DirectSendThroughAddress(const base::Context&) { return {}; }

Error WaitBackgroundService(const base::Context& ctx, const ServiceStateQuery& query, const ServiceProbe& probe,
                            base::Duration interval, base::Duration budget, base::Clock& clock) {
  auto [bctx, cancel] = base::WithTimeout(ctx, budget, clock);
  base::ScopedCancel release(cancel);
  Error last;
  for (;;) {
    if (bctx.Done()) {
      if (ctx.Done()) return ctx.Err();
      return BackgroundServiceUnavailable(last);
    }
    {
      auto [pctx, pcancel] = base::WithTimeout(bctx, kProbeLimit, clock);
      base::ScopedCancel endProbe(pcancel);
      last = probe ? probe(pctx) : Error::New("no daemon client");
      if (!last) return {};
    }
    if (ctx.Done()) return ctx.Err();
    auto state = query ? query() : base::Result<std::string>(base::Fail(Error::New("no service manager")));
    if (!state || *state != "start_pending") return BackgroundServiceUnavailable(last);
    if (clock.Sleep(bctx, interval)) {
      if (ctx.Done()) return ctx.Err();
      return BackgroundServiceUnavailable(last);
    }
  }
}

void DetachServiceOwner(ipc::Client* daemon, base::Duration bound, base::Clock& clock) {
  if (!daemon) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound, clock);
  base::ScopedCancel release(cancel);
  (void)daemon->DetachOwner(ctx);
}

DaemonInstaller::DaemonInstaller(DaemonInstallerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock) {
  if (!opts_.sandboxKind) opts_.sandboxKind = [] { return sandbox::Kind(); };
  if (!opts_.serviceState) opts_.serviceState = [] { return service::WindowsServiceStatus(); };
}

Error DaemonInstaller::probe(const base::Context& ctx) {
  if (!opts_.daemon) return Error::New("no daemon client");
  auto status = opts_.daemon->GetStatus(ctx);
  return status ? Error() : status.error();
}

Error DaemonInstaller::EnsureBackgroundService(const base::Context& ctx) {
  if (!opts_.hostNetwork) return {};
  Error err = WaitBackgroundService(
      ctx, opts_.serviceState, [this](const base::Context& c) { return probe(c); }, kProbeInterval,
      opts_.ensureBudget, *clock_);
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled)) return err;
  if (Error denied = SandboxServiceDeniedError(opts_.sandboxKind())) return denied;
  return err;
}

Error DaemonInstaller::RepairBackgroundService(const base::Context& ctx) {
  if (!opts_.hostNetwork) return BackgroundServiceUnavailable();
  if (ctx.Done()) return ctx.Err();
  Error err = LaunchServiceRepair([this] {
    if (opts_.permissionPrompt) opts_.permissionPrompt();
  });
  if (err) {
    if (opts_.log) opts_.log("background service repair failed: " + oneLine(err.Text()));
    if (base::Is(err, ErrBackgroundServiceRepairCancelled) && opts_.permissionResult) opts_.permissionResult("denied");
    if (base::As<sandbox::PermissionError>(err)) return err;
    return BackgroundServiceUnavailable(err);
  }
  if (opts_.permissionResult) opts_.permissionResult("granted");
  const base::SteadyTime start = clock_->Steady();
  Error last;
  while (clock_->Since(start) < opts_.repairWait) {
    {
      auto [pctx, cancel] = base::WithTimeout(ctx, kProbeLimit, *clock_);
      base::ScopedCancel endProbe(cancel);
      last = probe(pctx);
      if (!last) return {};
    }
    if (clock_->Sleep(ctx, kProbeInterval)) break;
  }
  if (base::Is(ctx.Err(), base::ErrCanceled)) return ctx.Err();
  if (opts_.log) opts_.log("background service repair: daemon still silent: " + oneLine(base::ErrText(last)));
  return BackgroundServiceUnavailable(last);
}

Error DaemonInstaller::LaunchServiceRepair(const PromptCallback& prompt) {
  if (opts_.repairLauncher) return opts_.repairLauncher(prompt);
  return LaunchBackgroundServiceRepair(prompt);
}

Error DaemonInstaller::LaunchBackgroundServiceRepair(const PromptCallback& prompt) {
  const sandbox::SandboxKind kind = opts_.sandboxKind();
  if (kind != sandbox::SandboxKind::kNone) {
    return sandbox::NewPermissionError(
        kind == sandbox::SandboxKind::kSnap ? "network-control" : "CAP_NET_ADMIN",
        std::string(base::ToWire(kind)) + " sandbox: background service cannot be installed from inside the sandbox");
  }
  if (base::FileExists(opts_.packagedDaemon)) {
    return Error::New("service is managed by the zelmar-vpn package; start it with systemctl");
  }
  std::string source = opts_.payloadDir;
  if (source.empty()) {
    auto dir = executableDir();
    if (!dir) return dir.error();
    source = *dir;
  }
  std::string base = opts_.stagingBase.empty() ? StagingBase(envOrEmpty) : opts_.stagingBase;
  auto staged = StageInstallPayload(source, base);
  if (!staged) return staged.error();
  // Only the fixed absolute path is used: a program found on the search path
  // could be anyone's.
  const std::string& elevation = opts_.elevationProgram;
  if (elevation.empty() || elevation.front() != '/') {
    return base::Wrap(base::Errorf("{}: not an absolute path", base::Quote(elevation)), "pkexec not found: ");
  }
  if (::access(elevation.c_str(), X_OK) != 0) {
    return base::Wrap(base::PathError("stat", elevation, errno), "pkexec not found: ");
  }
  if (prompt) prompt();
  return runInstaller(base::JoinPath(staged->path(), "rodudu"));
}

Error DaemonInstaller::runInstaller(const std::string& stagedDaemon) {
  process::Command cmd;
  cmd.path = opts_.elevationProgram;
  cmd.args = {stagedDaemon, kInstallFlag, opts_.installTarget};
  cmd.max_output = opts_.maxInstallerOutput;
  cmd.merge_stderr = true;
  // The caller's cancellation must not cut an installation short; the time
  // limit ends a prompt nobody answers.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), opts_.installTimeLimit, *clock_);
  base::ScopedCancel release(cancel);
  auto exit = process::Run(ctx, cmd);
  if (!exit) return base::Wrap(exit.error(), "install service: ");
  if (!exit->signaled && exit->code == 0) return {};
  Error cause = exit->signaled ? Error::New("signal: killed") : base::Errorf("exit status {}", exit->code);
  Error err = base::WrapWithText(cause, fmt::format("install service: {}: {}", cause.Text(), exit->output));
  if (!exit->signaled && exit->code == 126) return RepairCancelledError(err);
  return err;
}

void DaemonInstaller::DetachServiceOwner() {
  desktop::DetachServiceOwner(opts_.daemon.get(), opts_.detachBound, *clock_);
}

}  // namespace tavro::desktop
