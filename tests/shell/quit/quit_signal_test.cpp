// Exit signals against a real process: a first terminate signal while
// connected opens the question; a second ends the process with code 1 and
// no exit record. While disconnected the first signal quits with its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  int errFd = -1;

  explicit Child(const char* state) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      ::close(o[0]);
      ::close(e[0]);
      const char* helper = std::getenv("TAVRO_QUIT_HELPER");
      ::execl(helper, helper, state, nullptr);
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out = ::fdopen(o[0], "r");
    errFd = e[0];
  }
  ~Child() {
    if (out) std::fclose(out);
    if (errFd >= 0) ::close(errFd);
  }
  // Reads stdout lines until one equals `line`; false at end of output.
  bool Expect(const std::string& line) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, out)) {
      std::string got(buf);
      if (!got.empty() && got.back() == '\n') got.pop_back();
      if (got == line) return true;
    }
    return false;
  }
  std::pair<int, std::string> Finish() {
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(errFd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }
};

TEST(QuitSignals, SecondSignalDuringTheQuestionExitsOneWithoutRecord) {
  ASSERT_NE(std::getenv("TAVRO_QUIT_HELPER"), nullptr);
  Child c("connected");
  ASSERT_TRUE(c.Expect("ready"));
  ::kill(c.pid, SIGTERM);
  ASSERT_TRUE(c.Expect("event app:quit-confirm"));
  ::kill(c.pid, SIGTERM);
  auto [code, err] = c.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.find("app exit:"), std::string::npos) << err;
}

TEST(QuitSignals, FirstSignalWhileDisconnectedQuitsWithItsReason) {
  Child c("disconnected");
  ASSERT_TRUE(c.Expect("ready"));
  ::kill(c.pid, SIGINT);
  auto [code, err] = c.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("app exit: reason=signal_interrupt"), std::string::npos) << err;
}

}  // namespace
