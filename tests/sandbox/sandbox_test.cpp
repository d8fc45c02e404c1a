/*
 * Checks how a Prober recognises a sandbox, probes the TUN device and turns the outcome into a
 * verdict, without touching the real system. FakeSystem holds scripted results and counters; its
 * Make() wraps them in the System callbacks that a Prober is built from. A test sets the script
 * first, builds the Prober, calls Kind, ProbeTUN or Preflight, and then reads the counters. The
 * last tests hold a callback back to show that Preflight answers at its time bound or on
 * cancellation while the probe is still stuck.
 */
#include "sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <linux/if_tun.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace tavro::sandbox {
namespace {

using base::Error;

// A scripted system: a set of existing files, environment variables, the
// results of the TUN steps and of snapctl, and what was called.
struct FakeSystem {
  std::map<std::string, std::string> env;
  bool flatpakMarker = false;
  int openResult = 7;  // descriptor, or -errno
  int setIffResult = 0;
  base::Result<int> snapctlResult = 0;
  // Makes snapctl block until its context ends, which stands for a hung process.
  bool snapctlWaitsForContext = false;

  // Atomic because a probe can still be running on another thread after Preflight has returned.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> snapctlRuns{0};
  std::string iffName;
  short iffFlags = 0;
  std::vector<std::string> snapctlArgs;

  // The callbacks capture this, so the FakeSystem must stay in place and outlive the Prober made
  // from it. The tests get that by declaring the fake before the prober.
  System Make() {
    System s;
    // Groups as (path matches and marker set) ? 0 : ENOENT, so any other path is reported as
    // absent.
    s.stat = [this](const std::string& path) { return path == "/.flatpak-info" && flatpakMarker ? 0 : ENOENT; };
    s.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      // An unset variable reads as an empty string, so the prober sees no difference between unset
      // and set to nothing.
      return it == env.end() ? std::string() : it->second;
    };
    s.openTun = [this](const std::string& path) {
      EXPECT_EQ(path, "/dev/net/tun");
      ++opens;
      return openResult;
    };
    s.setIff = [this](int fd, const std::string& name, short flags) {
      // The ioctl step must receive the very descriptor that the open step returned.
      EXPECT_EQ(fd, openResult);
      iffName = name;
      iffFlags = flags;
      return setIffResult;
    };
    s.close = [this](int) { ++closes; };
    s.runSnapctl = [this](const base::Context& ctx, const std::vector<std::string>& args) {
      ++snapctlRuns;
      snapctlArgs = args;
      if (snapctlWaitsForContext) {
        ctx.Wait();
        // The -1 comes back only after the context has ended, so a caller that looked at the exit
        // code alone would report "exit -1" instead of the timeout.
        return base::Result<int>(-1);
      }
      return snapctlResult;
    };
    return s;
  }
};

// The wording of strerror belongs to the C library, so expected texts are built from it rather
// than spelled out.
std::string errText(int e) {
  return std::strerror(e);
}

// Flatpak is decided by the marker file and wins even when both snap variables are set. Snap needs
// SNAP and SNAP_INSTANCE_NAME together, both non-empty; one alone gives the empty kind.
TEST(SandboxKind, MarkerFileThenSnapVariables) {
  struct Case {
    const char* name;
    bool marker;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nothing", false, {}, ""},
      {"flatpak marker", true, {}, "flatpak"},
      {"flatpak wins over snap", true, {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}}, "flatpak"},
      {"snap", false, {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}}, "snap"},
      {"snap without instance name", false, {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", ""}}, ""},
      {"instance name only", false, {{"SNAP_INSTANCE_NAME", "x"}}, ""},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.flatpakMarker = c.marker;
    fake.env = c.env;
    Prober p(fake.Make());
    EXPECT_EQ(base::ToWire(p.Kind()), c.want) << c.name;
  }
}

// The permission named depends on the kind, the errno and, outside a sandbox, the step: EPERM at
// open names the device, EACCES at the ioctl names CAP_NET_ADMIN. Flatpak names CAP_NET_ADMIN even
// for a missing device, while snap keeps a missing device apart from a denial. EBUSY and EINVAL
// say nothing about permissions and stay plain errors.
TEST(SandboxProbeTUN, VerdictByErrorKindAndStep) {
  struct Case {
    std::string kind;
    int err;
    bool atOpen;
    std::string permission;  // empty: not a permission error
  } cases[] = {
      {"", ENOENT, true, "/dev/net/tun"},          {"", ENXIO, true, "/dev/net/tun"},
      {"", ENODEV, false, "/dev/net/tun"},         {"", EPERM, true, "/dev/net/tun"},
      {"", EACCES, false, "CAP_NET_ADMIN"},        {"", EBUSY, false, ""},
      {"flatpak", ENOENT, true, "CAP_NET_ADMIN"},  {"flatpak", EPERM, true, "CAP_NET_ADMIN"},
      {"flatpak", EACCES, false, "CAP_NET_ADMIN"}, {"flatpak", EINVAL, true, ""},
      {"snap", ENODEV, true, "/dev/net/tun"},      {"snap", EPERM, false, "network-control"},
      {"snap", EACCES, true, "network-control"},   {"snap", EBUSY, false, ""},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.flatpakMarker = c.kind == "flatpak";
    if (c.kind == "snap") fake.env = {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}};
    // The two steps report failure with opposite signs: open returns -errno, since positive values
    // are descriptors, and setIff returns errno itself. ENOENT (2) at open is thus scripted as -2,
    // EBUSY (16) at the ioctl as 16.
    if (c.atOpen) {
      fake.openResult = -c.err;
    } else {
      fake.setIffResult = c.err;
    }
    Prober p(fake.Make());
    Error err = p.ProbeTUN();
    std::string label = c.kind + "/" + errText(c.err) + (c.atOpen ? "/open" : "/ioctl");
    ASSERT_TRUE(err) << label;
    // Only an open failure carries the device path in its detail; an ioctl failure gives the bare
    // errno text.
    const std::string detail = (c.atOpen ? "/dev/net/tun: " : "") + errText(c.err);
    const auto* pe = base::As<PermissionError>(err);
    if (c.permission.empty()) {
      EXPECT_EQ(pe, nullptr) << label;
      EXPECT_EQ(err.Text(), "tun probe: " + detail) << label;
    } else {
      ASSERT_NE(pe, nullptr) << label;
      EXPECT_EQ(pe->Permission, c.permission) << label;
      EXPECT_EQ(pe->Detail, detail) << label;
      EXPECT_EQ(err.Text(), "sandbox permission missing: " + c.permission + " (" + detail + ")") << label;
    }
    // The descriptor is closed exactly when it was opened.
    EXPECT_EQ(fake.closes.load(), c.atOpen ? 0 : 1) << label;
  }
}

// A TUN interface that was not made persistent disappears when its descriptor is closed, so the
// single close at the end is also what removes the probe interface.
TEST(SandboxProbeTUN, AsksForANonPersistentTunInterface) {
  FakeSystem fake;
  Prober p(fake.Make());
  EXPECT_FALSE(p.ProbeTUN());
  EXPECT_EQ(fake.iffName, "qvprobe0");
  EXPECT_EQ(fake.iffFlags, IFF_TUN | IFF_NO_PI);
  // IFF_TUN is 0x0001 and IFF_NO_PI is 0x1000. The literal also rules out extra bits in the flags.
  EXPECT_EQ(fake.iffFlags, 0x1001);
  EXPECT_EQ(fake.closes.load(), 1);
}

// An empty detail drops the parentheses as well, not just the text between them.
TEST(PermissionErrorText, WithAndWithoutDetail) {
  EXPECT_EQ(NewPermissionError("network-control", "").Text(), "sandbox permission missing: network-control");
  EXPECT_EQ(NewPermissionError("CAP_NET_ADMIN", "x").Text(), "sandbox permission missing: CAP_NET_ADMIN (x)");
}

TEST(SandboxPreflight, OutsideASandboxTouchesNothing) {
  FakeSystem fake;
  Prober p(fake.Make());
  EXPECT_FALSE(p.Preflight(base::Background()));
  EXPECT_EQ(fake.opens.load(), 0);
  EXPECT_EQ(fake.snapctlRuns.load(), 0);
}

TEST(SandboxPreflight, FlatpakWithoutTunDevice) {
  FakeSystem fake;
  fake.flatpakMarker = true;
  // In a flatpak the preflight goes through the TUN open, so this failure decides the verdict and
  // snapctl is not run.
  fake.openResult = -ENOENT;
  Prober p(fake.Make());
  Error err = p.Preflight(base::Background());
  ASSERT_NE(base::As<PermissionError>(err), nullptr);
  EXPECT_EQ(err.Text(), "sandbox permission missing: CAP_NET_ADMIN (/dev/net/tun: " + errText(ENOENT) + ")");
  EXPECT_EQ(fake.snapctlRuns.load(), 0);
}

// Exit 0 means connected and exit 1 is the one code read as a missing permission. Other codes are
// inconclusive and become plain errors, and a failure to run snapctl is passed on with its text
// unchanged.
TEST(SandboxPreflight, SnapVerdictByExitCode) {
  struct Case {
    const char* name;
    base::Result<int> run;
    bool permission;
    std::string text;  // empty: no error
  } cases[] = {
      {"connected", 0, false, ""},
      {"not connected", 1, true, "sandbox permission missing: network-control (interface not connected)"},
      {"strange exit", 2, false, "snapctl is-connected network-control: exit 2"},
      {"signal", -1, false, "snapctl is-connected network-control: exit -1"},
      {"cannot run",
       base::Fail(Error::New("run /usr/bin/snapctl: No such file or directory")),
       false,
       "run /usr/bin/snapctl: No such file or directory"},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.env = {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}};
    fake.snapctlResult = c.run;
    Prober p(fake.Make());
    Error err = p.Preflight(base::Background());
    EXPECT_EQ(fake.snapctlArgs, (std::vector<std::string>{"is-connected", "network-control"})) << c.name;
    // Inside a snap the answer comes from snapctl alone; the TUN device is not opened.
    EXPECT_EQ(fake.opens.load(), 0) << c.name;
    if (c.text.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    EXPECT_EQ(base::As<PermissionError>(err) != nullptr, c.permission) << c.name;
  }
}

TEST(SandboxPreflight, HangingSnapctlEndsAtTheBound) {
  FakeSystem fake;
  fake.env = {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}};
  fake.snapctlWaitsForContext = true;  // returns only once its context ends
  // The background context has no deadline, so the 20 ms bound given to the prober is the only
  // thing that can end this wait.
  Prober p(fake.Make(), std::chrono::milliseconds(20));
  Error err = p.Preflight(base::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "sandbox preflight: " + base::ErrDeadlineExceeded.Text());
  EXPECT_EQ(base::As<PermissionError>(err), nullptr);
}

TEST(SandboxPreflight, ProbeThatOutlivesTheBoundIsDropped) {
  // The TUN probe does not watch the deadline; it is released only after the
  // preflight has already answered.
  std::mutex gate;
  // Held before the preflight starts, so the probe is certain to block in openTun until the test
  // lets it go.
  gate.lock();
  FakeSystem fake;
  fake.flatpakMarker = true;
  System sys = fake.Make();
  // The original callback is kept and called from the replacement, so the open is still checked
  // and counted by the fake.
  auto open = sys.openTun;
  sys.openTun = [&gate, open](const std::string& path) {
    std::lock_guard<std::mutex> lk(gate);
    return open(path);
  };
  {
    // The inner scope makes the prober's destructor run before the counters are read. Reading them
    // earlier would race with the late probe.
    Prober p(std::move(sys), std::chrono::milliseconds(20));
    Error err = p.Preflight(base::Background());
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
    gate.unlock();  // the late probe finishes; the prober joins it on destruction
  }
  EXPECT_EQ(fake.opens.load(), 1);
  EXPECT_EQ(fake.closes.load(), 1);
}

TEST(SandboxPreflight, CancelledCallerIsInconclusive) {
  std::mutex gate;
  gate.lock();
  FakeSystem fake;
  fake.env = {{"SNAP", "/snap/x/1"}, {"SNAP_INSTANCE_NAME", "x"}};
  System sys = fake.Make();
  sys.runSnapctl = [&gate](const base::Context&, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> lk(gate);
    return base::Result<int>(0);
  };
  {
    // With a bound of one hour, only the cancellation can end the preflight in reasonable time.
    Prober p(std::move(sys), std::chrono::hours(1));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before the call, while the held gate keeps snapctl from delivering its 0, so a
    // "connected" answer cannot get in first.
    cancel();
    Error err = p.Preflight(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
    EXPECT_EQ(base::As<PermissionError>(err), nullptr);
    // Must come before the scope ends: the prober joins its probe on destruction, and that probe
    // is waiting for this gate.
    gate.unlock();
  }
}

}  // namespace
}  // namespace tavro::sandbox
