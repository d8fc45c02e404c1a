#include "desktop/daemon_install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "desktop/connect_failure.h"
#include "ipc/peer.h"
#include "sandbox/sandbox.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using base::Error;
using namespace std::chrono_literals;

// A daemon that accepts connections and never answers.
class MutePeer {
 public:
  explicit MutePeer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.push_back(c);
        accepted_.fetch_add(1);
      }
    });
  }
  ~MutePeer() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int Accepted() const { return accepted_.load(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

std::shared_ptr<ipc::Client> clientFor(const std::string& socketPath) {
  return std::make_shared<ipc::Client>(std::make_shared<ipc::NamedPipeTransport>(
      socketPath, ipc::NamedPipeTransport::DefaultTarget{"/nonexistent/default.sock", 0}));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> stagingFolders(const std::string& base) {
  std::vector<std::string> out;
  for (const auto& name : test::ListDir(base)) {
    if (name.rfind(kStagingPrefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// A machine for one installation: the payload beside a pretend executable, a
// staging base, a stand-in daemon that is not reachable yet, and a fake
// elevation program that records what it saw and, on success, makes the
// daemon appear by moving its socket into place.
class Install : public ::testing::Test {
 protected:
  Install() : daemon_(test::WithFaults({}), "hidden.sock") {
    std::filesystem::create_directories(payload());
    std::filesystem::create_directories(staging());
    std::filesystem::create_directories(records());
    for (const PayloadFile& f : InstallPayload()) {
      EXPECT_FALSE(base::WriteFileInPlace(base::JoinPath(payload(), std::string(f.name)), std::string(f.name) + " bytes"));
    }
    daemon_.Start();
  }

  std::string payload() const { return dir_.File("bin"); }
  std::string staging() const { return dir_.File("run"); }
  std::string records() const { return dir_.File("rec"); }
  std::string socket() const { return dir_.File("rodudu.sock"); }
  std::string record(const std::string& name) const { return slurp(base::JoinPath(records(), name)); }

  // Writes the fake elevation program: it records its arguments, the staged
  // files with their modes, the staging folder's mode and its open
  // descriptors, prints `output`, and exits with `code`.
  std::string elevation(int code, const std::string& output = "installer says hello") {
    std::string path = dir_.File("pkexec");
    std::string rec = records();
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > " + rec + "/args\n"
                         "d=$(dirname \"$1\")\n"
                         "for f in rodudu tun2socks geoip.dat geosite.dat zelmar-vpn.service.in; do "
                         "stat -c '%n %a' \"$d/$f\" >> " + rec + "/staged; done\n"
                         "stat -c '%a' \"$d\" > " + rec + "/dirmode\n"
                         "ls -l /proc/$$/fd > " + rec + "/fds 2>&1\n";
    if (code == 0) script += "mv " + daemon_.path() + " " + socket() + "\n";
    script += "printf '%s' '" + output + "'\necho ' on stderr' >&2\nexit " + std::to_string(code) + "\n";
    EXPECT_FALSE(base::WriteFileInPlace(path, script, 0700));
    return path;
  }

  DaemonInstallerOptions options(std::string elevationProgram) {
    DaemonInstallerOptions o;
    o.daemon = clientFor(socket());
    o.elevationProgram = std::move(elevationProgram);
    o.payloadDir = payload();
    o.stagingBase = staging();
    o.packagedDaemon = dir_.File("usr-lib-rodudu");
    o.installTarget = "/opt/zelmar-vpn";
    o.sandboxKind = [] { return sandbox::SandboxKind::kNone; };
    o.permissionPrompt = [this] { prompts_++; };
    o.permissionResult = [this](std::string_view r) { results_.emplace_back(r); };
    o.repairWait = 3s;
    return o;
  }

  static void expectUnavailable(const Error& err) {
    EXPECT_TRUE(base::Is(err, ErrBackgroundServiceUnavailable)) << err.Text();
    EXPECT_TRUE(base::Is(err, ipc::ErrServiceUnavailable));
    const UserError* u = base::As<UserError>(err);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Code, "LOCAL_SERVICE_UNAVAILABLE");
    EXPECT_EQ(u->Kind, "service_unavailable");
  }
  static Error causeOf(const Error& err) {
    const UnavailableCause* c = base::As<UnavailableCause>(err);
    return c ? c->Cause : Error();
  }

  test::TempDir dir_;
  test::DaemonPeer daemon_;
  int prompts_ = 0;
  std::vector<std::string> results_;
};

TEST_F(Install, ElevatedInstallerThatSucceedsBringsTheDaemonUp) {
  // A descriptor the client holds open without close-on-exec.
  std::string marker = dir_.File("inherited-marker");
  int leaked = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 0);
  DaemonInstaller inst(options(elevation(0)));
  Error err = inst.RepairBackgroundService(base::Background());
  ::close(leaked);
  ASSERT_FALSE(err) << err.Text() << " / " << causeOf(err).Text();
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(results_, std::vector<std::string>{"granted"});

  std::istringstream args(record("args"));
  std::string staged, flag, target;
  std::getline(args, staged);
  std::getline(args, flag);
  std::getline(args, target);
  EXPECT_EQ(base::DirName(base::DirName(staged)), staging());
  EXPECT_EQ(base::BaseName(staged), "rodudu");
  EXPECT_EQ(base::BaseName(base::DirName(staged)).rfind(kStagingPrefix, 0), 0u);
  EXPECT_EQ(flag, "--install-linux-service");
  EXPECT_EQ(target, "/opt/zelmar-vpn");
  std::string d = base::DirName(staged);
  EXPECT_EQ(record("staged"), d + "/rodudu 755\n" + d + "/tun2socks 755\n" + d + "/geoip.dat 644\n" + d +
                                  "/geosite.dat 644\n" + d + "/zelmar-vpn.service.in 644\n");
  EXPECT_EQ(record("dirmode"), "700\n");
  EXPECT_EQ(record("fds").find("inherited-marker"), std::string::npos) << record("fds");
  EXPECT_TRUE(stagingFolders(staging()).empty());
}

TEST_F(Install, FailuresLeaveNoStagingFolderAndReadAsUnavailable) {
  struct Case {
    const char* name;
    std::function<DaemonInstallerOptions()> setup;
    std::string causeStart;  // the failure kept for the support log
    std::vector<std::string> results;
    bool installerRan;
  };
  const std::vector<Case> cases = {
      {"user dismisses the prompt (126)", [&] { return options(elevation(126, "Request dismissed")); },
       "install service: exit status 126: Request dismissed on stderr", {"denied"}, true},
      {"installer fails otherwise", [&] { return options(elevation(1, "copy failed")); },
       "install service: exit status 1: copy failed on stderr", {}, true},
      {"no elevation program", [&] { return options(dir_.File("no-such-pkexec")); },
       "pkexec not found: stat " + dir_.File("no-such-pkexec") + ": No such file or directory", {}, false},
      {"payload file missing",
       [&] {
         std::filesystem::remove(base::JoinPath(payload(), "geosite.dat"));
         return options(elevation(0));
       },
       "open " + base::JoinPath(payload(), "geosite.dat") + ": No such file or directory", {}, false},
      {"packaged daemon present",
       [&] {
         auto o = options(elevation(0));
         EXPECT_FALSE(base::WriteFileInPlace(o.packagedDaemon, "x"));
         return o;
       },
       "service is managed by the zelmar-vpn package; start it with systemctl", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(records());
    std::filesystem::create_directories(records());
    results_.clear();
    DaemonInstallerOptions o = c.setup();
    std::vector<std::string> lines;
    o.log = [&](const std::string& line) { lines.push_back(line); };
    DaemonInstaller inst(o);
    Error err = inst.RepairBackgroundService(base::Background());
    expectUnavailable(err);
    // The support log learns why, on one line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("background service repair failed: " + c.causeStart, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(causeOf(err).Text().rfind(c.causeStart, 0), 0u) << causeOf(err).Text();
    EXPECT_EQ(base::Is(causeOf(err), ErrBackgroundServiceRepairCancelled), c.results == std::vector<std::string>{"denied"});
    EXPECT_EQ(results_, c.results);
    EXPECT_EQ(base::FileExists(base::JoinPath(records(), "args")), c.installerRan);
    EXPECT_TRUE(stagingFolders(staging()).empty());
  }
}

TEST_F(Install, InstallerOutputIsReadUpToItsBound) {
  auto o = options(elevation(1, std::string(4000, 'x')));
  o.maxInstallerOutput = 512;
  DaemonInstaller inst(o);
  Error err = inst.RepairBackgroundService(base::Background());
  expectUnavailable(err);
  EXPECT_LE(causeOf(err).Text().size(), 512u + 64u);
}

TEST_F(Install, SandboxRefusesTheInstallationWithItsPermission) {
  for (auto [kind, permission] : {std::pair{"snap", "network-control"}, std::pair{"flatpak", "CAP_NET_ADMIN"}}) {
    auto o = options(elevation(0));
    o.sandboxKind = [k = *base::FromWire<sandbox::SandboxKind>(kind)] { return k; };
    DaemonInstaller inst(o);
    Error err = inst.RepairBackgroundService(base::Background());
    const sandbox::PermissionError* p = base::As<sandbox::PermissionError>(err);
    ASSERT_NE(p, nullptr) << err.Text();
    EXPECT_EQ(p->Permission, permission);
    EXPECT_EQ(p->Detail, std::string(kind) + " sandbox: background service cannot be installed from inside the sandbox");
    EXPECT_FALSE(base::FileExists(base::JoinPath(records(), "args")));
  }
}

TEST_F(Install, InstalledDaemonThatStaysSilentIsUnavailableAfterTheWait) {
  auto o = options(elevation(0));
  o.daemon = clientFor(dir_.File("never.sock"));
  o.repairWait = 1s;
  DaemonInstaller inst(o);
  Error err = inst.RepairBackgroundService(base::Background());
  expectUnavailable(err);
  EXPECT_EQ(results_, std::vector<std::string>{"granted"});
}

TEST(EnsureBackgroundService, AnsweringDaemonPassesAndASilentOneFailsAfterOneTry) {
  test::DaemonPeer live(test::WithFaults({}));
  live.Start();
  DaemonInstallerOptions ok;
  ok.daemon = clientFor(live.path());
  ok.sandboxKind = [] { return sandbox::SandboxKind::kNone; };
  EXPECT_FALSE(DaemonInstaller(ok).EnsureBackgroundService(base::Background()));

  test::TempDir dir;
  MutePeer mute(dir.File("mute.sock"));
  for (std::string kind : {"", "snap"}) {
    SCOPED_TRACE(kind);
    DaemonInstallerOptions o;
    o.daemon = clientFor(dir.File("mute.sock"));
    o.sandboxKind = [k = *base::FromWire<sandbox::SandboxKind>(kind)] { return k; };
    int before = mute.Accepted();
    auto start = std::chrono::steady_clock::now();
    Error err = DaemonInstaller(o).EnsureBackgroundService(base::Background());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);  // one 750 ms try, not the 20 s budget
    EXPECT_EQ(mute.Accepted() - before, 1);
    if (kind.empty()) {
      EXPECT_TRUE(base::Is(err, ErrBackgroundServiceUnavailable)) << err.Text();
    } else {
      ASSERT_NE(base::As<sandbox::PermissionError>(err), nullptr) << err.Text();
      EXPECT_EQ(base::As<sandbox::PermissionError>(err)->Permission, "network-control");
    }
  }

  DaemonInstallerOptions off;
  off.hostNetwork = false;
  EXPECT_FALSE(DaemonInstaller(off).EnsureBackgroundService(base::Background()));
}

TEST(DetachServiceOwner, MuteDaemonCannotHoldTheQuitPastItsBound) {
  test::TempDir dir;
  MutePeer mute(dir.File("mute.sock"));
  DaemonInstallerOptions o;
  o.daemon = clientFor(dir.File("mute.sock"));
  auto start = std::chrono::steady_clock::now();
  DaemonInstaller(o).DetachServiceOwner();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(mute.Accepted(), 1);
  EXPECT_LT(took, 4s);
  DetachServiceOwner(nullptr);  // no client: nothing
}

TEST(StagingBase, EnvironmentDecidesWhereStagingGoes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}}, "/run/user/1000"},
      {{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/var/tmp"}}, "/var/tmp"},
      {{{"XDG_RUNTIME_DIR", ""}}, "/tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StagingBase([&](const std::string& n) {
                auto it = c.env.find(n);
                return it == c.env.end() ? std::string() : it->second;
              }),
              c.want);
  }
}

TEST(CopyStagedFile, RefusesLinksExistingDestinationsAndNonRegularSources) {
  test::TempDir dir;
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("src"), "payload"));
  ASSERT_EQ(::symlink(dir.File("src").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(CopyStagedFile(dir.File("src"), dir.File("dst"), 0644));
  EXPECT_EQ(slurp(dir.File("dst")), "payload");
  EXPECT_TRUE(CopyStagedFile(dir.File("src"), dir.File("dst"), 0644));   // exists already
  EXPECT_TRUE(CopyStagedFile(dir.File("link"), dir.File("dst2"), 0644));  // a link
  EXPECT_TRUE(CopyStagedFile(dir.File("fifo"), dir.File("dst3"), 0644));  // not a regular file
  EXPECT_FALSE(base::FileExists(dir.File("dst2")));
}

TEST(DefaultRouteInterface, LowestMetricDefaultRouteOutsideTheTunnel) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  auto line = [](const char* iface, const char* dest, const char* metric, const char* mask) {
    return std::string(iface) + "\t" + dest + "\t0102A8C0\t0003\t0\t0\t" + metric + "\t" + mask + "\t0\t0\t0\n";
  };
  struct Case {
    const char* name;
    std::string table;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two defaults", head + line("wlan0", "00000000", "600", "00000000") + line("eth0", "00000000", "100", "00000000"),
       "eth0"},
      {"own tunnel ignored", head + line("zelmar0", "00000000", "0", "00000000") + line("eth0", "00000000", "100", "00000000"),
       "eth0"},
      {"heading only", head, ""},
      {"unparsable metric skipped",
       head + line("wlan0", "00000000", "abc", "00000000") + line("eth0", "00000000", "700", "00000000"), "eth0"},
      {"equal metrics: earliest wins",
       head + line("wlan0", "00000000", "100", "00000000") + line("eth0", "00000000", "100", "00000000"), "wlan0"},
      {"not a default route", head + line("eth0", "0000A8C0", "0", "00FFFFFF"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultRouteInterface(c.table), c.want) << c.name;
  EXPECT_EQ(DirectOutboundInterface("/nonexistent/route"), "");
}

}  // namespace
}  // namespace tavro::desktop
