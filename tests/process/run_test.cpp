/*
 * Starts real system programs through process::Run and checks two layers of its answer. The result
 * itself fails when no program was started, while a program that ran and ended badly still gives a
 * value with its code, signal flag and output. Contexts are tried both ways, ended before the call
 * and ended during the run. FirstExecutable is checked apart from that, on paths alone.
 */
#include "process/run.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavro::process {
namespace {

// With a cap of 1000, head still writes all 100000 bytes and must exit with 0: output past the cap
// has to be drained, since a closed pipe would end head with a failure.
TEST(ProcessRun, ExitCodesAndOutput) {
  struct Case {
    const char* name;
    Command cmd;
    int code;
    bool signaled;
    std::string output;
    bool truncated;
  } cases[] = {
      {"output", {"/bin/echo", {"a b", "c"}}, 0, false, "a b c\n", false},
      {"no shell expansion", {"/bin/echo", {"$HOME;", "*"}}, 0, false, "$HOME; *\n", false},
      {"exit code", {"/bin/sh", {"-c", "exit 3"}}, 3, false, "", false},
      {"killed by a signal", {"/bin/sh", {"-c", "kill -9 $$"}}, -1, true, "", false},
      {"bounded output",
       {"/usr/bin/head", {"-c", "100000", "/dev/zero"}, 1000},
       0,
       false,
       std::string(1000, '\0'),
       true},
      {"stderr is not captured", {"/bin/sh", {"-c", "echo err >&2; echo out"}}, 0, false, "out\n", false},
  };
  for (const auto& c : cases) {
    auto r = process::Run(base::Background(), c.cmd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->code, c.code) << c.name;
    EXPECT_EQ(r->signaled, c.signaled) << c.name;
    EXPECT_EQ(r->output, c.output) << c.name;
    EXPECT_EQ(r->truncated, c.truncated) << c.name;
  }
}

// These cases fail in the result, not through an exit code, so a caller can tell them from a
// program that ran.
TEST(ProcessRun, RefusesWhatCannotRun) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"relative path", "sh"},
      {"empty path", ""},
      {"missing program", "/nonexistent/program"},
  };
  for (const auto& c : cases) {
    auto r = process::Run(base::Background(), {c.path, {}});
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(ProcessRun, ContextEndKillsTheProgram) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  base::ScopedCancel release(cancel);
  auto r = process::Run(ctx, {"/bin/sleep", {"600"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->code, -1);
}

TEST(ProcessRun, EndedContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = process::Run(ctx, {"/bin/echo", {"x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST(ProcessRun, DescendantHoldingTheOutputDoesNotBlock) {
  // The program exits while a background child keeps the pipe open.
  auto r = process::Run(base::Background(), {"/bin/sh", {"-c", "echo first; (sleep 3 &) ; exit 0"}});
  // The sleep inherits stdout, so the pipe reaches end of file only some 3 s after sh has exited.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->output, "first\n");
}

TEST(ProcessFirstExecutable, PicksTheFirstPresent) {
  EXPECT_EQ(FirstExecutable({"/nonexistent/a", "/bin/sh"}), "/bin/sh");
  // With none present the first candidate comes back, so a returned path is no proof that the
  // program exists.
  EXPECT_EQ(FirstExecutable({"/nonexistent/a", "/nonexistent/b"}), "/nonexistent/a");
}

}  // namespace
}  // namespace tavro::process
