// The desktop shell: the single-instance application object, the main window
// over the web view, the private "zelmar-ui" scheme that serves the embedded
// files and carries the page's calls, named events in both directions, and
// the quit operation. The GTK main loop is the interface thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bridge.h"
#include "exit_tracking.h"
#include "url_opener.h"
#include "worker_pool.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavro::shell {

inline constexpr std::string_view kScheme = "zelmar-ui";
inline constexpr std::string_view kStartURL = "zelmar-ui://app/";
inline constexpr std::string_view kCallPath = "/call";
// Several calls in one request, answered together (Bridge::HandleBatch).
inline constexpr std::string_view kCallsPath = "/calls";
// The script-message handler that carries the page's events {name, data}.
inline constexpr std::string_view kEventHandler = "zelmarEvent";
// The page's function that receives the shell's events (name, data).
inline constexpr std::string_view kPageDispatch = "window.__zelmarEmit";
// The page's events the shell accepts; anything else is dropped.
inline constexpr std::string_view kPageEvents[] = {"app:quit-choice", "app:update-install-quit"};

// What a running instance answers a second launch that arrives while it
// quits: the launch belongs to the next instance, and the launching process
// tries to become that instance.
inline constexpr int kLaunchRetryStatus = 75;

struct ShellOptions {
  std::string app_id;              // single-instance name
  std::vector<std::string> args;   // this launch's arguments after the program name
  BridgeBackend* backend = nullptr;
  ExitTracker* tracker = nullptr;
  ExitRecordSink sink;
  std::string data_dir;            // web storage lives under "<data_dir>/webview"; empty: none on disk
  std::string resource_root = "/com/zelmar/vpn/ui";
  // Written into the served document, so that the page's first frame shows it.
  std::string version;
  size_t max_call_body = 1 << 20;
  size_t max_workers = 32;
  UrlOpenerOptions opener;
  // Developer and test builds only: a Unix socket on which a test drives the
  // page (script evaluation, window facts, screenshots), start-up marks on
  // standard error, and a sized static resource for the bridge benchmark.
  std::string test_socket;
  bool bench_marks = false;
  bool bench_resources = false;
  // With bench_resources: page files under /assets/ whose names start with one
  // of these answer 404, as if the page had been built without them (the
  // benchmarks compare a start with and without the lazily loaded screens).
  std::vector<std::string> bench_withheld;
  // The should-quit hook; runs on the interface thread for every quit
  // request. Empty: quit once the exit reason is settled.
  std::function<bool()> should_quit;
  // The bound service's shutdown, after the exit is recorded; it runs on a
  // thread of its own, and the window closes and the loop ends once it returns.
  std::function<void()> service_shutdown;
  // Runs when the tray or a second launch shows the window; empty: the shell
  // emits "app:window-shown" on the first such showing itself.
  std::function<void()> window_shown;
  // Whether closing the window may close it (else it only hides).
  std::function<bool()> allow_close;
  // Whether a quit is under way before the shell's own part of it (an answer
  // being carried out): a second launch is then answered kLaunchRetryStatus.
  std::function<bool()> quit_under_way;
  // Clock of the shell's own deadlines (a second launch's deep links).
  base::Clock* clock = &base::SystemClock();  // never null
};

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Takes the single-instance name. Returns false when another instance holds
  // it; *error is set when registration itself failed.
  bool Register(std::string* error);
  // Hands this launch's arguments to the running instance; returns the exit
  // code it answered (kLaunchRetryStatus while it quits).
  int ForwardToPrimary(int argc, char** argv);
  // Hands the bridge (and second launches) the application's backend and its
  // exit-record sink; before Run.
  void SetBackend(BridgeBackend* backend, ExitRecordSink sink);
  // The folder of the page's storage, once this launch is the primary one
  // (a second launch must not create it); before Run.
  void SetDataDir(std::string dir);
  // Builds the window (hidden when hidden is set) and runs the loop until quit.
  int Run(int argc, char** argv, bool hidden);

  // Any thread.
  void Emit(std::string_view name, const json::Value& data = nullptr);
  void ShowWindow();
  void Quit();
  void RunOnUI(std::function<void()> fn);
  // Listener for a page event of the allow-list; runs on a background task.
  void On(std::string_view name, std::function<void(const json::Value&)> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The document with the version in its "zelmar-version" meta element; a
// version with characters outside [0-9A-Za-z.+~-] leaves the document as it is.
std::string WithDocumentVersion(std::string document, std::string_view version);

// The shell's default should-quit decision: a quit without a marked reason is
// logged with the stack of the quit operation's caller and marked with the
// hint, else "quit_unknown", its callers as the site. Always allows the quit.
bool shouldQuit(ExitTracker& tracker, std::string_view callerStack);
// The shutdown hook: the exit record with the tracker's current values.
void recordShutdown(ExitTracker& tracker, const ExitRecordSink& sink);
// A panic in interface-facing code; a panic inside a run-on-interface-thread
// call ends the process with exit code 1 after its exit record.
void handleUIPanic(ExitTracker& tracker, const ExitRecordSink& sink, std::string_view error, std::string_view stack);

}  // namespace tavro::shell
