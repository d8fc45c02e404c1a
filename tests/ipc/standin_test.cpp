// The stand-in daemon program as the desktop client meets it in local runs:
// a separate process with a scenario file, whose connected tunnel offers a
// real SOCKS5 entry on 127.0.0.1:10808.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "ipc/client.h"
#include "test_support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below passes it on so that
// the daemon inherits the test's environment.
extern char** environ;

namespace tavro::ipc {
namespace {

// The daemon opens this port on its own and the test does not pass it in, so the two must agree.
constexpr int kSocksPort = 10808;

// Returns a descriptor that the caller must close, or -1 when the connect fails. The test also
// uses -1 as the sign that nothing listens any more.
int connectTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver fewer bytes than asked for, so it reads on until n bytes have come. End of
// stream or an error before that gives false; n of 0 gives true without reading.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A one-connection echo server on an ephemeral loopback port.
class EchoServer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // below reads back which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves one connection and ends when that client closes its side.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that is still waiting, so the join returns even if no client ever
  // came. The descriptor is closed after the join, so its number can't be reused while the thread
  // still holds it.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `text` to 127.0.0.1:target through the SOCKS5 entry and returns the echo.
std::string echoThroughSocks(uint16_t target, const std::string& text) {
  const int fd = connectTcp(kSocksPort);
  if (fd < 0) return "<no proxy>";
  std::string out;
  // Version 5 with one offered method, 0, which means no authentication.
  const unsigned char hello[] = {5, 1, 0};
  // Ten bytes hold the whole reply for an IPv4 address: 4 of header, 4 of address and 2 of port.
  unsigned char reply[10];
  // The port goes out high byte first: 8080 becomes 31, 144, as 31 * 256 + 144 = 8080.
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
  // The chain keeps the protocol's order and stops at the first step that fails: greeting, method
  // reply, connect request, connect reply, then the text. A second reply byte of 0 means
  // acceptance in both replies.
  if (::send(fd, hello, sizeof(hello), MSG_NOSIGNAL) == 3 && readFull(fd, reply, 2) && reply[1] == 0 &&
      ::send(fd, req, sizeof(req), MSG_NOSIGNAL) == 10 && readFull(fd, reply, 10) && reply[1] == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    out.resize(text.size());
    // The bracketed markers differ from the text the test sends, so a failed expectation shows
    // which stage broke.
    if (!readFull(fd, out.data(), out.size())) out = "<short echo>";
  } else {
    out = "<socks refused>";
  }
  ::close(fd);
  return out;
}

// Owns the child process: the constructor blocks until the daemon prints a full line or its output
// ends, and the destructor stops and reaps it.
class StandinProcess {
 public:
  StandinProcess(const std::string& socket, const std::string& scenario) {
    const char* bin = std::getenv("TAVRO_BIN_DIR");
    const std::string program = std::string(bin ? bin : ".") + "/tools/standin-daemon/standin-daemon";
    int out[2];
    // Both pipe ends close on exec, while the copy made by adddup2 stays open as the child's
    // stdout. Together with closing the parent's write end below, this lets the read loop see end
    // of file if the daemon exits without a word.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {program, "--socket", socket, "--scenario", scenario};
    // These pointers reach into the strings of args, so args must stay unchanged until the spawn.
    // The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    EXPECT_EQ(rc, 0) << program;
    // Marks that there is no child, so Terminate returns early.
    if (rc != 0) pid_ = -1;
    // The program announces itself once its socket accepts calls.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') banner_.push_back(c);
    ::close(out[0]);
  }
  ~StandinProcess() { Terminate(); }
  const std::string& banner() const { return banner_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // SIGTERM, then the exit status.
  int Terminate() {
    // Makes a second call harmless: the destructor still runs after a test has called Terminate
    // itself to get the exit status.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the id may belong to another process, so it is forgotten at once.
    pid_ = -1;
    // This is the raw wait status; callers take it apart with WIFEXITED and WEXITSTATUS.
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string banner_;
};

TEST(StandinProgram, TunnelRunsARealSocksEntryWhileConnected) {
  test::TempDir dir;
  const std::string socket = dir.File("rodudu.sock");
  const std::string scenario = dir.File("scenario.json");
  ASSERT_FALSE(base::WriteFileAtomic(scenario, R"({"connectDelayMs": 0, "xrayVersion": "9.9.9"})"));
  StandinProcess daemon(socket, scenario);
  // The constructor has already waited for this line, so the client below can connect without
  // retrying.
  ASSERT_EQ(daemon.banner(), "listening on " + socket);

  Client client(std::make_shared<NamedPipeTransport>(socket));
  const base::Context bg = base::Background();
  auto version = client.GetXrayVersion(bg);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(version->version, "9.9.9");

  StartTunnelParams p;
  p.allow_lan = false;
  p.config_json = R"({"outbounds":[{"protocol":"vless"}]})";
  p.node_id = "node-a";
  auto started = client.StartTunnel(bg, p);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(started->attempt_id.empty());

  base::Result<StatusResult> status;
  // Polls for at most about 5 s (1000 times 5 ms) and leaves on any state other than connecting,
  // so a failed start shows up at once in the check after the loop.
  for (int i = 0; i < 1000; ++i) {
    status = client.GetStatus(bg);
    ASSERT_TRUE(status) << status.error().Text();
    if (status->status != Status::kConnecting) break;
    ::usleep(5000);
  }
  ASSERT_EQ(status->status, Status::kConnected);
  EXPECT_EQ(status->attempt_id, started->attempt_id);
  ASSERT_TRUE(status->attempt);
  EXPECT_EQ(status->attempt->state, "connected");
  EXPECT_TRUE(ParseTime(status->last_probe_ok_at)) << status->last_probe_ok_at;

  {
    // The inner scope joins the echo thread before the scenario changes.
    EchoServer echo;
    EXPECT_EQ(echoThroughSocks(echo.port(), "through the tunnel"), "through the tunnel");
  }
  // A rewritten scenario, announced with SIGHUP, reaches the running tunnel.
  ASSERT_FALSE(base::WriteFileAtomic(scenario, R"({"connectDelayMs": 0, "stall": true})"));
  // The signal must follow the finished write, since it is what makes the daemon read the file
  // again.
  daemon.Signal(SIGHUP);
  for (int i = 0; i < 1000 && !status->stall_confirmed; ++i) {
    ::usleep(5000);
    status = client.GetStatus(bg);
    ASSERT_TRUE(status);
  }
  EXPECT_TRUE(status->stall_confirmed);
  EXPECT_EQ(status->recovery_node_id, "node-a");

  auto stats = client.GetTrafficStats(bg);
  ASSERT_TRUE(stats);
  // The 18 bytes echoed above came back through the tunnel, so the counter can't be zero.
  EXPECT_GT(stats->bytes_recv, 0u);

  auto stopped = client.StopTunnel(bg, {started->attempt_id, "tray-quit"});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->status, Status::kDisconnected);
  EXPECT_EQ(stopped->attempt_id, started->attempt_id);
  // The totals in the stop reply may have grown since the last reading but may not fall below it.
  EXPECT_GE(stopped->stats.bytes_recv, stats->bytes_recv);
  // The entry is gone once the stop is answered.
  const int fd = connectTcp(kSocksPort);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);

  // Stopping the tunnel does not end the daemon, which must still answer.
  auto after = client.GetStatus(bg);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, Status::kDisconnected);

  // Called by hand for the exit status; the destructor then finds nothing left to stop.
  const int exit_status = daemon.Terminate();
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  struct stat st {};
  // lstat has to fail here, which shows that the daemon removed its socket file on the way out.
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "socket file left behind";
}

TEST(StandinProgram, RefusesABrokenScenario) {
  test::TempDir dir;
  const std::string scenario = dir.File("scenario.json");
  // A fault entry that holds nothing but a code, which the daemon must reject while loading.
  ASSERT_FALSE(base::WriteFileAtomic(scenario, R"({"faults": [{"code": "busy"}]})"));
  StandinProcess daemon(dir.File("d.sock"), scenario);
  // The daemon ends before announcing itself, so the constructor returned on end of file with no
  // text collected.
  EXPECT_EQ(daemon.banner(), "");
  const int exit_status = daemon.Terminate();
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 1) << exit_status;
}

}  // namespace
}  // namespace tavro::ipc
