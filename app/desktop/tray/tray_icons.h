// The tray icon: icon keys from the connection state, the images of our own
// icon files, the controller that passes on only changes, and the adapter
// that applies the wanted key once the tray is registered and retries a
// failed registration on a fixed schedule.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"

namespace tavro::tray {

// "dark-connected", "light-disconnected", ...: the theme word and the state
// word ("connected" or "connecting" when the state is exactly that, else
// "disconnected").
std::string TrayIconKey(bool lightTaskbar, std::string_view state);

// Linux never reports a light taskbar.
inline base::Result<bool> ReadTaskbarLightTheme() { return false; }

// The embedded ICO file of a key; empty when there is none.
std::string_view EmbeddedTrayIcon(std::string_view key);

// The image of an ICO container for a size: the narrowest entry at least as
// wide as the size, else the widest (the earlier one on equal widths).
base::Result<std::string> PickIconImage(std::string_view ico, int size);
// PickIconImage over the embedded file of the key.
base::Result<std::string> TrayIconImage(std::string_view key, int size);

// A decoded image in the StatusNotifierItem form: ARGB32, network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};
base::Result<IconPixmap> DecodeIconPixmap(std::string_view png);

// Turns connection states into icon keys and calls apply with changes only.
class TrayIconController {
 public:
  using ThemeReader = std::function<base::Result<bool>()>;
  using Apply = std::function<void(const std::string& key)>;
  TrayIconController(ThemeReader readTheme, Apply apply);
  void Refresh(std::string_view state);

 private:
  std::mutex mu_;  // guards lastKey_ and the whole refresh
  ThemeReader readTheme_;
  Apply apply_;
  std::string lastKey_;
};

// What the shell's tray hands to the registration callback.
struct RegistrationReport {
  bool added = false;
  std::string source;  // "register", "retry", "modify_failed", ...
  int attempt = 0;
  uint32_t errnum = 0;
  bool shellTrayWindow = false;
};

// The tray as the adapter sees it.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Asks for the registration again; whether the tray is registered now.
  virtual bool Register() = 0;
  virtual void SetIcon(const std::string& key) = 0;
};

// A diagnostics record: level, event name and fields.
using RecordHook = std::function<void(const std::string& level, const std::string& event, const json::Value& fields)>;

struct TrayAdapterOptions {
  TrayHost* host = nullptr;
  // Each registration outcome goes to the standard error log as
  // "tray <event>: <fields>" (log) and, when set, to the diagnostics
  // journal (record).
  std::function<void(const std::string& line)> log;
  RecordHook record;
  std::vector<base::Duration> delays = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                        std::chrono::seconds(10), std::chrono::seconds(30)};
  base::Clock* clock = &base::SystemClock();  // never null
};

class TrayAdapter {
 public:
  explicit TrayAdapter(TrayAdapterOptions opts);
  ~TrayAdapter();
  TrayAdapter(const TrayAdapter&) = delete;
  TrayAdapter& operator=(const TrayAdapter&) = delete;

  // Stores the wanted key and wakes the applier; never blocks on the host.
  void SetIcon(const std::string& key);
  // Gives the wanted key to the host at once, registered or not.
  void Prime();
  bool Ready() const;
  void OnRegistration(const RegistrationReport& report);

  // Number of retry series started so far, and whether one runs now.
  int RetrySeries() const;
  bool Retrying() const;

 private:
  void applier(std::stop_token stop);
  void kick();
  void retrySeries(const base::Context& ctx);

  TrayAdapterOptions opts_;
  mutable std::mutex mu_;  // guards the fields below; never held while calling the host
  std::condition_variable_any cv_;
  bool kicked_ = false;
  std::string desired_;
  std::string applied_;
  bool ready_ = false;
  bool retrying_ = false;
  int series_ = 0;
  base::TaskGroup tasks_;
  std::jthread applier_;
};

// The default record hook's log line: "tray tray_ready: map[attempt:1 ...]".
std::string TrayRecordLine(const std::string& event, const json::Value& fields);

}  // namespace tavro::tray
