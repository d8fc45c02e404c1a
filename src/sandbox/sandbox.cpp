#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "process/run.h"

namespace tavro::sandbox {

using base::Error;

namespace {

constexpr const char* kFlatpakMarker = "/.flatpak-info";
constexpr const char* kNetworkControl = "network-control";

// The verdict of a failed TUN probe step, by error number and sandbox kind.
Error classify(SandboxKind kind, int errnum, bool atOpen) {
  std::string text = std::strerror(errnum);
  if (atOpen) text = std::string(kTunDevice) + ": " + text;
  const bool noDevice = errnum == ENOENT || errnum == ENXIO || errnum == ENODEV;
  const bool refused = errnum == EPERM || errnum == EACCES;
  if (noDevice) {
    return NewPermissionError(kind == SandboxKind::kFlatpak ? "CAP_NET_ADMIN" : kTunDevice, text);
  }
  if (refused) {
    switch (kind) {
      case SandboxKind::kFlatpak:
        return NewPermissionError("CAP_NET_ADMIN", text);
      case SandboxKind::kSnap:
        return NewPermissionError(kNetworkControl, text);
      case SandboxKind::kNone:
        return NewPermissionError(atOpen ? kTunDevice : "CAP_NET_ADMIN", text);
    }
  }
  return Error::New("tun probe: " + text);
}

// One preflight's result slot. The background task writes it at most once and
// never waits for a reader.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
  bool expired = false;
};

}  // namespace

std::string PermissionError::Text() const {
  std::string out = "sandbox permission missing: " + Permission;
  if (!Detail.empty()) out += " (" + Detail + ")";
  return out;
}

Error NewPermissionError(std::string permission, std::string detail) {
  PermissionError pe{std::move(permission), std::move(detail)};
  std::string text = pe.Text();
  return base::MakeError(std::move(text), {}, std::move(pe));
}

System System::Real() {
  System s;
  s.stat = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  };
  s.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  s.openTun = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  };
  s.setIff = [](int fd, const std::string& name, short flags) {
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = flags;
    return ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
  };
  s.close = [](int fd) { ::close(fd); };
  s.runSnapctl = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Result<int> {
    auto r = process::Run(ctx, {kSnapctlPath, args, 64 * 1024});
    if (!r) return base::Fail(r.error());
    return r->code;
  };
  return s;
}

Prober::Prober(System sys, base::Duration bound)
    : sys_(std::make_shared<const System>(std::move(sys))), bound_(bound) {}

Prober::~Prober() {
  tasks_.Shutdown();
}

SandboxKind Prober::Kind() const {
  if (sys_->stat(kFlatpakMarker) == 0) return SandboxKind::kFlatpak;
  if (!sys_->getenv("SNAP").empty() && !sys_->getenv("SNAP_INSTANCE_NAME").empty()) return SandboxKind::kSnap;
  return SandboxKind::kNone;
}

Error Prober::ProbeTUN() const {
  const SandboxKind kind = Kind();
  int fd = sys_->openTun(kTunDevice);
  if (fd < 0) return classify(kind, -fd, true);
  int err = sys_->setIff(fd, kProbeInterface, IFF_TUN | IFF_NO_PI);
  sys_->close(fd);
  if (err != 0) return classify(kind, err, false);
  return Error();
}

base::Result<bool> Prober::snapPlugConnected(const base::Context& ctx, const std::string& iface) const {
  auto ran = sys_->runSnapctl(ctx, {"is-connected", iface});
  if (!ran) return base::Fail(ran.error());
  const int code = *ran;
  if (code == 0) return true;
  if (code == 1) return false;
  return base::Fail(base::Errorf("snapctl is-connected {}: exit {}", iface, code));
}

Error Prober::Preflight(const base::Context& ctx) {
  const SandboxKind kind = Kind();
  if (kind == SandboxKind::kNone) return Error();

  auto [bounded, cancel] = base::WithTimeout(ctx, bound_);
  base::ScopedCancel release(cancel);
  auto slot = std::make_shared<Slot>();

  auto task = [this, kind, slot, bounded = bounded](const base::Context&) {
    Error result;
    if (kind == SandboxKind::kFlatpak) {
      result = ProbeTUN();
    } else {
      auto connected = snapPlugConnected(bounded, kNetworkControl);
      if (!connected) {
        result = connected.error();
      } else if (!*connected) {
        result = NewPermissionError(kNetworkControl, "interface not connected");
      }
    }
    // A result produced after the bound ended (snapctl killed by it, say) is
    // an artefact of the bound and is dropped like a late one.
    if (bounded.Done()) return;
    std::lock_guard<std::mutex> lk(slot->mu);
    slot->result = std::move(result);
    slot->cv.notify_all();
  };
  if (!tasks_.Go(task)) return Error::New("sandbox preflight: prober is shut down");

  auto reg = bounded.OnDone([slot] {
    std::lock_guard<std::mutex> lk(slot->mu);
    slot->expired = true;
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->result.has_value() || slot->expired; });
  if (slot->result) return *slot->result;
  lk.unlock();
  return base::Wrap(bounded.Err(), "sandbox preflight: ");
}

Prober& Default() {
  static Prober prober;
  return prober;
}

}  // namespace tavro::sandbox
