// The tavro-try program as a separate process against the stand-in service
// (HTTPS with its throw-away CA) and the stand-in daemon with its real SOCKS5
// entry on 127.0.0.1:10808.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavro {
namespace {

// A program of the build as a child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::string& relPath, std::vector<std::string> args, const std::string& extraEnv = "") {
    const char* bin = std::getenv("TAVRO_BIN_DIR");
    const std::string program = std::string(bin ? bin : ".") + "/" + relPath;
    // The program name goes in before any pointer is taken, since an insertion can move the
    // strings. The same holds for the environment below: its pointers are collected after the last
    // entry is added.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    if (!extraEnv.empty()) env.push_back(extraEnv);
    // The name keeps its "=", so replacing A= does not also drop AB=. Without an extra variable,
    // find gives npos, npos + 1 wraps to 0, and the empty name lets the whole environment through.
    const std::string name = extraEnv.substr(0, extraEnv.find('=') + 1);
    for (char** e = environ; *e; ++e) {
      if (name.empty() || !base::HasPrefix(*e, name)) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, while the copy made as its standard
    // output stays open. The parent closes its own write end after the spawn, or reading would
    // never reach the end.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    EXPECT_EQ(rc, 0) << program;
    if (rc != 0) pid_ = -1;
  }
  // The child is told to stop and then waited for, so no zombie stays behind. After an earlier
  // Wait the pid is -1 and neither step does anything.
  ~Child() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    Wait();
    ::close(out_);
  }
  // Reading byte by byte leaves everything after the newline in the pipe for a later read. At the
  // end of the output it returns what it has.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // The exit code, or -1 when the child did not exit normally.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the pid keeps the destructor from signalling a number the system may have given
    // to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The step names at the start of each line, in order.
std::string steps(const std::string& out) {
  // A line counts by the text before its first colon and gets a "!" if it holds FAILED, so "api:
  // ok" and "node: FAILED" give "api node!".
  std::string s;
  for (const auto& line : base::Split(out, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!s.empty()) s += " ";
    s += line.substr(0, colon);
    if (line.find("FAILED") != std::string::npos) s += "!";
  }
  return s;
}

TEST(TryProgram, WalksOneConnectThroughBothStandins) {
  test::TempDir dir;
  auto svc = standin::Service::Start({});
  ASSERT_TRUE(svc) << svc.error().Text();
  const std::string ca = dir.File("ca.pem");
  ASSERT_FALSE(base::WriteFileAtomic(ca, (*svc)->CACertPEM()));
  const std::string socket = dir.File("daemon.sock");
  Child daemon("tools/standin-daemon/standin-daemon", {"--socket", socket, "--connect-delay-ms", "300"});
  // This line is the sign that the socket accepts connections, so no client starts before it.
  ASSERT_EQ(daemon.ReadLine(), "listening on " + socket);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* steps;
    const char* contains;
  };
  const Case cases[] = {
      {"first allowed node", {}, 0, "api session servers node prepare start status socks5 stop", "node:     de-fra-1 "},
      {"chosen node", {"--node", "nl-ams-1"}, 0, "api session servers node prepare start status socks5 stop",
       "node:     nl-ams-1 "},
      {"locked node", {"--node", "jp-tyo-1"}, 1, "api session servers node!", "is not allowed: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--socket", socket, "--ca", ca};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child run("tools/tavro-try/tavro-try", args, "TAVRO_API_BASE_URL=" + (*svc)->BaseURL());
    // The output is drained before the wait, because a child blocked on a full pipe would never
    // exit.
    const std::string out = run.ReadAll();
    EXPECT_EQ(run.Wait(), c.exitCode) << out;
    EXPECT_EQ(steps(out), c.steps) << out;
    EXPECT_NE(out.find(c.contains), std::string::npos) << out;
    // Neither the session token nor the node's credentials are printed.
    for (const char* secret : {"tok-", "6f1c2a3e", "Jx3Pq1b6", "a1b2c3d4"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    }
  }
  EXPECT_EQ((*svc)->Count("GET", "/client/config/de-fra-1"), 1);
  EXPECT_EQ((*svc)->Count("GET", "/client/config/nl-ams-1"), 1);
  // Three runs make two requests, since the locked node ends its run before a tunnel starts.
  EXPECT_EQ((*svc)->Count("GET", "/ping"), 2) << "one page each through the SOCKS5 entry";
}

}  // namespace
}  // namespace tavro
