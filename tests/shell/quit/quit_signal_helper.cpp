// A small process around the quit flow, wired as the entry wires it: the
// exit signals are blocked in every thread and a watcher hands them to the
// flow; a destroyed application writes the exit record and ends with 0.
// Argument: the connection state the fake App reports.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/desktop/quit/quit_flow.h"
#include "tray/fakes.h"

using namespace tavro;

class PrintingShell : public tray::test::FakeShell {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  std::function<bool()> hook;

  void Emit(const std::string& name, const json::Value& data) override {
    FakeShell::Emit(name, data);
    std::printf("event %s\n", name.c_str());
    std::fflush(stdout);
  }
  void Quit() override {
    if (hook && !hook()) return;
    std::lock_guard l(mu);
    destroyed = true;
    cv.notify_all();
  }
};

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tray::test::FakeBackend backend;
  backend.state = argc > 1 ? argv[1] : "connected";
  PrintingShell shell;
  shell::QuitFlowOptions o;
  o.backend = &backend;
  o.shell = &shell;
  shell::QuitFlow flow(std::move(o));
  shell.hook = [&] { return flow.ShouldQuit(); };

  std::thread watcher([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      flow.OnExitSignal(sig == SIGINT ? shell::ExitSignal::kInterrupt : shell::ExitSignal::kTerminate);
    }
  });
  watcher.detach();  // the process ends under it either way
  std::printf("ready\n");
  std::fflush(stdout);

  std::unique_lock l(shell.mu);
  shell.cv.wait(l, [&] { return shell.destroyed; });
  std::fprintf(stderr, "app exit: reason=%s site= connection=idle\n", shell.ExitReason().c_str());
  return 0;
}
