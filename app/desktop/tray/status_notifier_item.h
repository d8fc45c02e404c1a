// Our StatusNotifierItem over GDBus: the org.kde.StatusNotifierItem object,
// its registration with org.kde.StatusNotifierWatcher (each outcome is
// reported, a success as added), and icon pixmaps from our own icon files.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop/tray/tray_icons.h"
#include "base/context.h"
#include "base/gobject_ptr.h"

namespace tavro::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

struct StatusNotifierItemOptions {
  GDBusConnection* connection = nullptr;  // the session bus; a reference is taken
  std::string id = "zelmar-vpn";
  std::string title = "Zelmar VPN";
  std::string tooltip = "Zelmar VPN";
  std::string menuPath = "/MenuBar";
  // A click on the icon (Activate); called on the thread that exported the item.
  std::function<void()> onActivate;
  // Each registration outcome, from the thread that asked for it.
  std::function<void(const RegistrationReport&)> onRegistration;
  base::Duration callTimeout = std::chrono::seconds(3);
};

class StatusNotifierItem : public TrayHost {
 public:
  explicit StatusNotifierItem(StatusNotifierItemOptions opts);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Asks for the item's bus name without waiting; once it is granted,
  // exports the object and starts watching the watcher's name: each time a
  // watcher appears the item registers with it (`registerNow` runs that
  // blocking call off the exporting thread). A failure reaches `onFailed`
  // from the main context. Call on the thread whose default main context
  // dispatches the bus.
  void Export(std::function<void(std::function<void()>)> registerNow,
              std::function<void(const base::Error&)> onFailed);

  // Registers with the watcher again (source "retry").
  bool Register() override;
  void SetIcon(const std::string& key) override;

  // Whether Export succeeded; BusName is set from then on.
  bool Exported() const { return exported_.load(); }
  const std::string& BusName() const { return busName_; }
  std::string IconKey() const;

  // One registration attempt with the given source, reported.
  bool RegisterWithSource(const std::string& source);

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                 GError** error, gpointer self);
  GVariant* pixmapsVariant() const;
  void exportObject();
  void exportFailed(const base::Error& err);

  StatusNotifierItemOptions opts_;
  std::string busName_;
  guint registration_ = 0;
  guint watch_ = 0;
  std::atomic<int> attempts_{0};
  std::atomic<bool> watcherSeen_{false};
  std::atomic<bool> exported_{false};
  std::function<void(std::function<void()>)> registerNow_;
  std::function<void(const base::Error&)> onExportFailed_;
  std::string pendingName_;
  base::GObjectPtr<GDBusConnection> connection_;  // the reference held on opts_.connection
  base::GObjectPtr<GCancellable> cancel_;          // ends the name request when the item goes

  mutable std::mutex mu_;  // guards the icon below
  std::string iconKey_;
  std::vector<IconPixmap> pixmaps_;
};

}  // namespace tavro::tray
