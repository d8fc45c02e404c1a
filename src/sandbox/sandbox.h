// Which sandbox the client runs in, and whether that sandbox lets the daemon
// bring a tunnel up. A missing permission is reported as a PermissionError so
// that a connect bound to fail fails at once and names what to grant.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/wire_enum.h"

namespace tavro::sandbox {

// The sandbox the client runs in; kNone (written as nothing) outside one.
enum class SandboxKind { kNone, kFlatpak, kSnap };
inline constexpr base::WireName<SandboxKind> kSandboxKindNames[] = {
    {SandboxKind::kNone, ""},
    {SandboxKind::kFlatpak, "flatpak"},
    {SandboxKind::kSnap, "snap"},
};
constexpr auto WireNames(SandboxKind) {
  return std::span(kSandboxKindNames);
}

// The payload of a missing-permission error; callers find it with
// base::As<PermissionError>(err). Every other error of this package is
// inconclusive.
struct PermissionError {
  std::string Permission;  // "CAP_NET_ADMIN", "/dev/net/tun" or "network-control"
  std::string Detail;      // what failed; may be empty
  std::string Text() const;
};

base::Error NewPermissionError(std::string permission, std::string detail);

// The system calls the package goes through; each defaults to the real call.
struct System {
  // 0 when the path can be queried, else the error number.
  std::function<int(const std::string& path)> stat;
  // The variable's value, empty when unset.
  std::function<std::string(const std::string& name)> getenv;
  // Opens the TUN device read-write, closed on exec: the descriptor, or -errno.
  std::function<int(const std::string& path)> openTun;
  // TUNSETIFF on the descriptor: 0, or the error number.
  std::function<int(int fd, const std::string& name, short flags)> setIff;
  std::function<void(int fd)> close;
  // Runs snapctl with the arguments: exit code 0 on success, the code when it
  // exited with one, -1 when a signal ended it, and an error when it could
  // not run.
  std::function<base::Result<int>(const base::Context& ctx, const std::vector<std::string>& args)> runSnapctl;

  static System Real();
};

inline constexpr const char* kTunDevice = "/dev/net/tun";
inline constexpr const char* kProbeInterface = "qvprobe0";
inline constexpr const char* kSnapctlPath = "/usr/bin/snapctl";

class Prober {
 public:
  explicit Prober(System sys = System::Real(), base::Duration bound = std::chrono::seconds(1));
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  SandboxKind Kind() const;
  // No error when a TUN interface can be created; a PermissionError when a
  // permission is missing; another error otherwise.
  base::Error ProbeTUN() const;
  // No error outside a sandbox or when nothing is missing; a PermissionError
  // when a permission is missing; another error when the check could not tell.
  // Bounded by the prober's bound (1 s); a probe that outlives it finishes in
  // the background and its result is dropped.
  base::Error Preflight(const base::Context& ctx);

 private:
  // Whether the snap interface is connected; an error when snapctl cannot tell.
  base::Result<bool> snapPlugConnected(const base::Context& ctx, const std::string& iface) const;

  std::shared_ptr<const System> sys_;
  base::Duration bound_;
  base::TaskGroup tasks_;
};

// The process-wide prober over the real system.
Prober& Default();
inline SandboxKind Kind() {
  return Default().Kind();
}
inline base::Error ProbeTUN() {
  return Default().ProbeTUN();
}
inline base::Error Preflight(const base::Context& ctx) {
  return Default().Preflight(ctx);
}

}  // namespace tavro::sandbox
