// The real tray on a private session bus (run under dbus-run-session), with
// a StatusNotifierWatcher of the test's own, driven as a panel drives it:
// com.canonical.dbusmenu GetLayout, Event and AboutToShow, and the item's
// Activate. The App and the shell are fakes that record what they were asked.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/desktop/tray/tray_controller.h"
#include "app/desktop/tray/tray_labels.h"
#include "tray/bus_peer.h"
#include "tray/fakes.h"

namespace tavro::tray {
namespace {

using test::FakeBackend;
using test::FakeShell;
using test::WaitUntil;
using test::Entry;
using test::TestWatcher;
using test::dumpEntry;
using test::newConnection;
using test::parseEntry;

// The interface thread: runs the default main context for the whole run.
class UiThread {
 public:
  // The thread starts with the first call and ends with the process. All tests share it, because
  // the default main context is one for the whole process.
  static UiThread& Get() {
    static UiThread t;
    return t;
  }
  // Runs fn there and waits for it.
  void Run(const std::function<void()>& fn) {
    // Lives on this stack and is captured by reference, which holds because Run does not return
    // before the promise is set.
    std::promise<void> done;
    // On the heap, because GLib deletes it through the notify function after the job has run. By
    // then Run may already have returned, so a job on the stack would be gone.
    auto* job = new std::function<void()>([&] {
      fn();
      done.set_value();
    });
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          // Removes the source after one run; otherwise the job would be called again and set the
          // promise twice.
          return gboolean(G_SOURCE_REMOVE);
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    done.get_future().wait();
  }

 private:
  UiThread() {
    // Created before the thread, which reads loop_ as soon as it starts.
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~UiThread() {
    // The order matters: the loop is told to end, the thread leaves g_main_loop_run, and only then
    // is the loop released.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  GMainLoop* loop_;
  std::thread thread_;
};

// Plays the panel against a real TrayController. The tray lives on the interface thread with the
// shared session connection, while the test thread calls it through client_, so requests really
// cross the bus. Install builds the tray and waits until its first menu is there. Layout, Click
// and Activate are what a panel would send, and the fakes and hooks record what the tray does in
// return. Effects that arrive on other threads are awaited with WaitUntil or WaitFor, not checked
// at once.
class TrayOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body is not run after a failure here, but TearDown is, which is why it checks its
    // pointers for null.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    UiThread::Get();
    client_ = newConnection();
    ASSERT_NE(client_, nullptr);
    // The starting list for all tests: manual mode with n2 selected, n1 and n2 usable, and n3
    // locked and not allowed. The expected sub-menus below are built from it.
    backend_.servers.autoSelectAvailable = true;
    backend_.servers.connectionMode = "manual";
    backend_.servers.selectedNodeId = "n2";
    backend_.servers.sections = {{"asia", {{"n1", "Tokyo", false, {true}}, {"n2", "Osaka", false, {true}}}},
                                 {"europe", {{"n3", "Oslo", true, {false}}}}};
  }
  void TearDown() override {
    Uninstall();
    if (client_) g_object_unref(client_);
  }

  // Destroys the tray on the interface thread (before a clock it uses goes).
  void Uninstall() {
    // Does nothing once the tray is gone, so a test can uninstall early and TearDown can still
    // call this.
    if (tray_) UiThread::Get().Run([this] { tray_.reset(); });
  }

  // Builds the tray on the interface thread and returns once its item is exported and its first
  // view is shown, so tests start from a settled menu. The clock must outlive the tray; a test
  // with its own clock calls Uninstall before that clock goes.
  void Install(bool poller = false, base::Clock& clock = base::SystemClock()) {
    static int counter = 0;
    // A new path for each install, since the trays of successive tests export their menus on the
    // same shared connection.
    menuPath_ = "/MenuBar/t" + std::to_string(++counter);
    UiThread::Get().Run([&] {
      TrayOptions o;
      o.backend = &backend_;
      o.shell = &shell_;
      // Returns a reference that this function owns; it is given back below, once the tray is
      // built.
      o.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      o.menuPath = menuPath_;
      o.quit = [this] { ++quits_; };
      o.quitting = [this] { return quitting_.load(); };
      o.clock = &clock;
      o.startPoller = poller;
      o.log = [this](const std::string& line) {
        // The log and record hooks can be called off the test thread, so both lists are changed
        // only under mu_.
        std::lock_guard l(mu_);
        logs_.push_back(line);
      };
      o.record = [this](const std::string& level, const std::string& event, const json::Value& f) {
        std::lock_guard l(mu_);
        // Keeps level, event and source as one string, for example "info tray_ready register",
        // which the tests compare whole.
        records_.push_back(level + " " + event + " " + f.value("source", ""));
      };
      // A single short delay lets the registration attempts run out quickly when no watcher is
      // there.
      o.registrationDelays = {std::chrono::milliseconds(10)};
      tray_ = std::make_unique<TrayController>(std::move(o));
      // Kept in a member so that it is asserted on the test thread, where a failure leaves Install
      // and not just the lambda.
      installErr_ = tray_->Install();
      g_object_unref(o.connection);
    });
    ASSERT_FALSE(installErr_) << installErr_.Text();
    ASSERT_TRUE(WaitUntil([&] { return tray_->Item()->Exported(); }));
    // The item can be exported before the first refresh has reached the menu, hence the second
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return tray_->FirstViewShown(); }));
  }

  // Calls the tray by its own bus name and blocks for at most 5000 ms. A null reply type accepts
  // any reply. The caller owns the result and must unref it; on failure the test is marked failed
  // and null comes back, so callers check before they unref. A floating args variant is consumed
  // by the call.
  GVariant* call(const char* iface, const char* path, const char* method, GVariant* args, const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client_, tray_->Item()->BusName().c_str(), path, iface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    EXPECT_NE(r, nullptr) << method << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
    return r;
  }

  // Reads the whole menu afresh: from the root with id 0, to any depth with -1, and with an empty
  // name list for all properties. The revision comes with it, so a test can tell a changed layout
  // from changed labels. A failed call gives revision 0 and an empty entry.
  std::pair<unsigned, Entry> Layout() {
    const gchar* none[] = {nullptr};
    GVariant* r = call("com.canonical.dbusmenu", menuPath_.c_str(), "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                       "(u(ia{sv}av))");
    if (!r) return {0, {}};
    guint32 revision = 0;
    GVariant* layout = nullptr;
    // The "@" hands out a reference of its own, so layout and r are released separately.
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    Entry root = parseEntry(layout);
    g_variant_unref(layout);
    g_variant_unref(r);
    return {revision, root};
  }
  Entry Root() { return Layout().second; }
  // Top level only. Separators keep their place as "----", so positions are stable: 0 is the
  // status, 1 the node and 7 the connection action.
  std::vector<std::string> TopLabels() {
    std::vector<std::string> out;
    for (const Entry& e : Root().children) out.push_back(e.Separator() ? "----" : e.Label());
    return out;
  }
  // The event names the entry by id, so e must come from a layout that is still in force.
  // Click(Root().Find(...)) is fine because the temporary menu lives until the call ends; a
  // pointer kept past that statement would dangle. A null entry fails the test and sends nothing.
  void Click(const Entry* e) {
    ASSERT_NE(e, nullptr);
    GVariant* r = call("com.canonical.dbusmenu", menuPath_.c_str(), "Event",
                       g_variant_new("(isvu)", e->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
  }
  void Activate() {
    GVariant* r = call("org.kde.StatusNotifierItem", "/StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                       nullptr);
    if (r) g_variant_unref(r);
  }
  // Writes the present menu as text when TAVRO_ARTIFACTS names a folder, and otherwise does
  // nothing. No check depends on it.
  void Dump(const std::string& name) {
    const char* dir = std::getenv("TAVRO_ARTIFACTS");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    std::string text;
    dumpEntry(Root(), 0, text);
    std::ofstream(std::string(dir) + "/tray-layout-" + name + ".txt") << text;
  }
  std::vector<std::string> Records() {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  FakeBackend backend_;
  FakeShell shell_;
  // Its hooks use mu_ and the lists below, which are destroyed before this member. TearDown
  // therefore has to drop the tray itself and not leave it to the destructor.
  std::unique_ptr<TrayController> tray_;
  base::Error installErr_;
  GDBusConnection* client_ = nullptr;
  std::string menuPath_;
  // Counted by the quit hook and read by the test on another thread.
  std::atomic<int> quits_{0};
  std::atomic<bool> quitting_{false};
  std::mutex mu_;
  std::vector<std::string> records_, logs_;
};

TEST_F(TrayOnBus, InitialEntriesRegistrationAndIcon) {
  // Present before the install, so the first attempt to register succeeds and no warning is
  // recorded.
  TestWatcher watcher;
  Install();
  // The refresh of the install already ran: "Status: Disconnected".
  EXPECT_EQ(TopLabels(), (std::vector<std::string>{"Status: Disconnected", "Node: Not connected", "Nodes", "----",
                                                   "Open Zelmar VPN", "Upgrade", "Upload diagnostic logs",
                                                   "Connect...", "----", "Quit Zelmar VPN"}));
  Entry root = Root();
  // The status and node lines are there to be read and cannot be clicked.
  EXPECT_FALSE(root.children[0].Enabled());
  EXPECT_FALSE(root.children[1].Enabled());
  EXPECT_EQ(root.children[2].Prop("children-display"), "submenu");
  // The diagnostics item is in the menu even while hidden, which keeps the connection action at
  // index 7.
  EXPECT_FALSE(root.children[6].Visible());
  EXPECT_TRUE(root.children[7].Enabled());
  Dump("disconnected");

  ASSERT_TRUE(WaitUntil([&] { return watcher.Items().size() == 1; }));
  EXPECT_EQ(watcher.Items()[0].service, tray_->Item()->BusName());
  ASSERT_TRUE(WaitUntil([&] { return tray_->Adapter()->Ready(); }));
  // The ready record is written after the adapter turns ready.
  ASSERT_TRUE(WaitUntil([&] { return !Records().empty(); }));
  EXPECT_EQ(Records(), (std::vector<std::string>{"info tray_ready register"}));

  // The item's properties, as a panel reads them.
  GVariant* r = call("org.freedesktop.DBus.Properties", "/StatusNotifierItem", "GetAll",
                     g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_NE(r, nullptr);
  // The reply is a tuple around the dictionary, so its first child is what gets read.
  GVariant* all = g_variant_get_child_value(r, 0);
  GVariantDict d;
  g_variant_dict_init(&d, all);
  const gchar* menu = nullptr;
  // "&o" borrows the text from the variant, so menu is valid only until that variant is released.
  ASSERT_TRUE(g_variant_dict_lookup(&d, "Menu", "&o", &menu));
  EXPECT_EQ(std::string(menu), menuPath_);
  // A lookup by value returns a reference of its own, unlike the borrowed path above, so it is
  // released further down.
  GVariant* tip = g_variant_dict_lookup_value(&d, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  // Child 2 is the title, after the icon name and the icon images.
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "Zelmar VPN");
  GVariant* pixmaps = g_variant_dict_lookup_value(&d, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  // Sharp on large panels too: every size is its own image.
  const gint sizes[] = {16, 32, 48, 64, 128};
  ASSERT_EQ(g_variant_n_children(pixmaps), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    gint w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(h, sizes[i]);
    // Four bytes a pixel without padding: 16 x 16 gives 1024 bytes, 128 x 128 gives 65536.
    EXPECT_EQ(g_variant_get_size(bytes), static_cast<gsize>(sizes[i] * sizes[i] * 4));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  g_variant_unref(tip);
  g_variant_dict_clear(&d);
  g_variant_unref(all);
  g_variant_unref(r);
  EXPECT_EQ(tray_->Item()->IconKey(), "dark-disconnected");
}

TEST_F(TrayOnBus, WithoutAWatcherTheClientRunsAndSaysSo) {
  Install();
  // The menu is served whether or not a watcher knows the item.
  EXPECT_EQ(TopLabels().front(), "Status: Disconnected");
  ASSERT_TRUE(WaitUntil([&] { return !Records().empty(); }));
  EXPECT_EQ(Records().front(), "warn tray_add_failed register");
  // The primed icon is there all the same.
  EXPECT_EQ(tray_->Item()->IconKey(), "dark-disconnected");
  // A watcher that appears later gets the item, and the icon follows.
  ASSERT_TRUE(WaitUntil([&] { return !tray_->Adapter()->Retrying(); }));
  TestWatcher watcher;
  // The attempts have run out by now, so it is the watcher's appearance that has to trigger this
  // registration.
  ASSERT_TRUE(WaitUntil([&] { return tray_->Adapter()->Ready(); }));
  EXPECT_EQ(watcher.Items().size(), 1u);
  backend_.With([](FakeBackend& b) { b.state = "connected"; });
  tray_->RefreshStatus();
  // The icon change is awaited to show that updates still reach an item that was registered late.
  ASSERT_TRUE(WaitUntil([&] { return tray_->Item()->IconKey() == "dark-connected"; }));
}

TEST_F(TrayOnBus, DiagnosticsItemHiddenThenShownAndLocalised) {
  Install();
  EXPECT_FALSE(Root().Find("Upload diagnostic logs")->Visible());
  backend_.With([](FakeBackend& b) {
    b.diagnostics.enabled = true;
    b.settings.language = "fa";
  });
  tray_->RefreshStatus();
  // Kept in a variable because item points into it and is used in later statements.
  const Entry shown = Root();
  const Entry* item = shown.Find("بارگذاری گزارش\u200cهای تشخیصی");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->Visible());
  // A failed read leaves the item as it was.
  backend_.With([](FakeBackend& b) { b.diagnosticsErr = base::Error::New("status 500"); });
  tray_->RefreshStatus();
  // Neither the label nor the visibility may fall back because of one failed read, even though the
  // item was hidden at the start.
  ASSERT_NE(Root().Find("بارگذاری گزارش\u200cهای تشخیصی"), nullptr);
  EXPECT_TRUE(Root().Find("بارگذاری گزارش\u200cهای تشخیصی")->Visible());
  // Chosen: the window, then "diagnostics:open".
  Click(Root().Find("بارگذاری گزارش\u200cهای تشخیصی"));
  ASSERT_TRUE(shell_.WaitFor("emit diagnostics:open"));
  auto actions = shell_.Actions();
  // The order counts: the window is shown before the page is told to open the diagnostics.
  EXPECT_EQ(actions.front(), "show");
}

TEST_F(TrayOnBus, LabelTable) {
  TestWatcher watcher;
  Install();
  ASSERT_TRUE(WaitUntil([&] { return tray_->Adapter()->Ready(); }));
  struct Case {
    const char* name;
    // Applied on top of the reset in the loop, so a case names only what differs from a plain
    // disconnected state in manual mode.
    std::function<void(FakeBackend&)> set;
    const char *status, *route, *action, *icon;
  };
  const Case cases[] = {
      {"connected",
       [](FakeBackend& b) {
         b.state = "connected";
         // City and country are joined, giving "Osaka, Japan". With an empty city, as in the next
         // case, only "Japan" remains.
         b.current = {false, "n2", "Osaka", "Japan", "JP", "Osaka"};
       },
       "Status: Connected", "Node: \u2068Osaka\u2069 - \u2068Osaka, Japan\u2069", "Disconnect", "dark-connected"},
      {"connected-auto",
       [](FakeBackend& b) {
         b.state = "connected";
         b.current = {true, "n2", "Osaka", "Japan", "JP", ""};
       },
       "Status: Connected", "Node: Automatic · \u2068Osaka\u2069 - \u2068Japan\u2069", "Disconnect", "dark-connected"},
      {"connecting-auto",
       [](FakeBackend& b) {
         b.state = "connecting";
         b.progress.autoSelect = true;
       },
       "Status: Connecting", "Node: Choosing the best route…", "Disconnect", "dark-connecting"},
      {"connecting-manual",
       [](FakeBackend& b) {
         b.state = "connecting";
         // The mode says automatic but the reset progress record does not, so the label names
         // Tokyo and not "Choosing the best route…".
         b.mode = {"auto", "", true};  // the progress record decides while connecting
         b.current = {false, "n1", "Tokyo", "", "", ""};
       },
       "Status: Connecting", "Node: \u2068Tokyo\u2069", "Disconnect", "dark-connecting"},
      {"disconnected-auto", [](FakeBackend& b) { b.mode = {"auto", "", true}; }, "Status: Disconnected",
       "Node: Automatic selection", "Connect...", "dark-disconnected"},
      {"disconnecting", [](FakeBackend& b) { b.state = "disconnecting"; }, "Status: Disconnecting",
       "Node: Not connected", "Connect...", "dark-disconnected"},
      {"failed-read", [](FakeBackend& b) { b.stateErr = base::Error::New("daemon gone"); },
       "Status: Service unavailable", "Node: Unavailable", "Disconnect", "dark-disconnected"},
      {"recovering-connected",
       [](FakeBackend& b) {
         // Recovery replaces the status text, while the route and icon still follow the state:
         // connected keeps the node and the connected icon. In the disconnected case below, the
         // route says that one is being sought and the icon shows connecting.
         b.state = "connected";
         b.recovery.recovering = true;
         b.current = {false, "n2", "Osaka", "", "", ""};
       },
       "Status: 正在恢复连接…", "Node: \u2068Osaka\u2069", "Disconnect", "dark-connected"},
      {"recovering-disconnected", [](FakeBackend& b) { b.recovery.recovering = true; }, "Status: 正在恢复连接…",
       "Node: Finding an available route…", "Disconnect", "dark-connecting"},
      {"unknown-state", [](FakeBackend& b) { b.state = "paused"; }, "Status: paused", "Node: Not connected",
       "Connect...", "dark-disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.With([&](FakeBackend& b) {
      // Undoes what an earlier case set. The current node is not reset, so the later disconnected
      // cases also show that a leftover node does not reach the label.
      b.state = "disconnected";
      b.stateErr = {};
      b.mode = {"manual", "", false};
      b.progress = {};
      b.recovery = {};
      c.set(b);
    });
    // The labels are read straight afterwards without a wait: RefreshStatus has updated the menu
    // by the time it returns.
    tray_->RefreshStatus();
    auto labels = TopLabels();
    EXPECT_EQ(labels[0], c.status);
    EXPECT_EQ(labels[1], c.route);
    EXPECT_EQ(labels[7], c.action);
    // The action can be clicked in every state, even after a failed read, where it offers
    // "Disconnect".
    EXPECT_TRUE(Root().children[7].Enabled());
    // Unlike the labels, the icon may follow a little later, so it is awaited.
    EXPECT_TRUE(WaitUntil([&] { return tray_->Item()->IconKey() == c.icon; })) << tray_->Item()->IconKey();
    Dump(c.name);
  }
}

TEST_F(TrayOnBus, NodesSubMenu) {
  // Set before the install, so the very first build of the sub-menu already has the recent block.
  backend_.With([](FakeBackend& b) {
    b.recents = {{"r1", "n1", "Tokyo", "JP", false, false, false, true},
                 {"r2", "", "Free", "DE", true, true, false, false}};
  });
  Install();
  // A copy, so the pointers that Find returns from it stay good while the menu on the bus is
  // rebuilt.
  Entry nodes = *Root().Find("Nodes");
  std::vector<std::string> labels;
  for (const Entry& e : nodes.children) labels.push_back(e.Separator() ? "----" : e.Label());
  // The servers of both sections follow one another; the section names "asia" and "europe" do not
  // appear.
  EXPECT_EQ(labels, (std::vector<std::string>{"Automatic selection (recommended)", "----", "Recently used",
                                              "JP · \u2068Tokyo\u2069 (Connected)", "Free · DE (Locked)", "Clear recently used",
                                              "----", "\u2068Tokyo\u2069", "\u2068Osaka\u2069", "\u2068Oslo\u2069"}));
  EXPECT_FALSE(nodes.Find("Recently used")->Enabled());
  // In the recent block the check means "connected", while in the server list it means "selected".
  // That is why this entry is left out of the count below.
  EXPECT_TRUE(nodes.Find("JP · \u2068Tokyo\u2069 (Connected)")->Checked());
  EXPECT_FALSE(nodes.Find("\u2068Oslo\u2069")->Enabled());  // locked and not allowed
  // Manual mode: exactly one server checked, and not the automatic item.
  std::vector<std::string> checked;
  for (const Entry& e : nodes.children) {
    if (e.Checked() && e.Label() != "JP · \u2068Tokyo\u2069 (Connected)") checked.push_back(e.Label());
  }
  EXPECT_EQ(checked, (std::vector<std::string>{"\u2068Osaka\u2069"}));
  Dump("nodes-manual");

  // Choosing a server only sets the mode; the check follows on the rebuild.
  Click(nodes.Find("\u2068Tokyo\u2069"));
  ASSERT_TRUE(backend_.WaitFor("SetConnectionMode(manual,n1)"));
  ASSERT_TRUE(WaitUntil([&] { return Root().Find("\u2068Tokyo\u2069") && Root().Find("\u2068Tokyo\u2069")->Checked(); }));
  EXPECT_FALSE(Root().Find("\u2068Osaka\u2069")->Checked());
  // Selecting changes the mode and must not start a connection, through the pool or through a
  // recent entry.
  EXPECT_EQ(backend_.Count("ConnectAuto(list)") + backend_.Count("ConnectRecentServer(r1)"), 0);

  // Automatic mode: only the automatic item is checked.
  Click(Root().Find("Automatic selection (recommended)"));
  ASSERT_TRUE(backend_.WaitFor("SetConnectionMode(auto,)"));
  // The backend call comes first and the rebuilt menu after it, so the check mark needs a wait of
  // its own.
  ASSERT_TRUE(WaitUntil([&] { return Root().Find("Automatic selection (recommended)")->Checked(); }));
  for (const char* s : {"\u2068Tokyo\u2069", "\u2068Osaka\u2069", "\u2068Oslo\u2069"}) EXPECT_FALSE(Root().Find(s)->Checked()) << s;
  Dump("nodes-auto");

  // A locked, online recent entry: the window and "tray:recent-server", no connect.
  Click(Root().Find("Free · DE (Locked)"));
  ASSERT_TRUE(shell_.WaitFor("emit tray:recent-server"));
  auto ev = shell_.Events("tray:recent-server");
  // The page gets the entry's key and the reason; the window and this event take the place of the
  // connect.
  EXPECT_EQ(ev[0].data, (json::Value{{"key", "r2"}, {"action", "locked"}}));
  EXPECT_EQ(backend_.Count("ConnectRecentServer(r2)"), 0);
  // A recent entry that connects.
  Click(Root().Find("JP · \u2068Tokyo\u2069 (Connected)"));
  ASSERT_TRUE(backend_.WaitFor("ConnectRecentServer(r1)"));

  // Clearing leaves out the recent block and its separator.
  Click(Root().Find("Clear recently used"));
  ASSERT_TRUE(backend_.WaitFor("ClearRecentServers"));
  ASSERT_TRUE(WaitUntil([&] { return Root().Find("Recently used") == nullptr; }));
  labels.clear();
  // Held in a variable because the loop walks the children through a pointer into it; a temporary
  // would be gone before the first step.
  const Entry after = Root();
  for (const Entry& e : after.Find("Nodes")->children) labels.push_back(e.Separator() ? "----" : e.Label());
  EXPECT_EQ(labels, (std::vector<std::string>{"Automatic selection (recommended)", "----", "\u2068Tokyo\u2069", "\u2068Osaka\u2069", "\u2068Oslo\u2069"}));
}

TEST_F(TrayOnBus, RecentFailuresReportTheirAction) {
  struct Case {
    RecentServerInfo entry;
    const char* kind;
    const char* action;  // empty: nothing reported
  };
  // Denied access and a needed upgrade both report "locked". A missing node reports "unavailable"
  // for the entry without a node id, but nothing for the entry that has one. A network error
  // reports nothing. The last entry is locked but offline and is still tried, unlike the locked
  // online entry in the sub-menu test.
  const Case cases[] = {
      {{"a", "n1", "Tokyo", "JP", false, false, false, false}, "access_denied", "locked"},
      {{"b", "n2", "Osaka", "JP", false, false, false, false}, "upgrade_required", "locked"},
      {{"c", "", "Free", "DE", true, false, false, false}, "node_not_found", "unavailable"},
      {{"d", "n3", "Oslo", "NO", false, false, false, false}, "node_not_found", ""},
      {{"e", "n4", "Rome", "IT", false, true, true, false}, "network", ""},  // locked but offline: tries
  };
  std::vector<RecentServerInfo> all;
  for (const Case& c : cases) all.push_back(c.entry);
  backend_.With([&](FakeBackend& b) { b.recents = all; });
  Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.key);
    backend_.With([&](FakeBackend& b) { b.connectErr = test::AppError(c.kind); });
    // Events add up over the cases, so each case compares with the number it started from.
    const size_t before = shell_.Events("tray:recent-server").size();
    // The label comes from the tray's own function; this test is about the failure, not about the
    // wording.
    Click(Root().Find(RecentTrayLabel(c.entry)));
    ASSERT_TRUE(backend_.WaitFor("ConnectRecentServer(" + c.entry.key + ")"));
    // The log line marks the end of the attempt. The events are read right after it without
    // another wait, so the tray has to emit its event before it logs; only then does an unchanged
    // count mean that nothing was reported.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& l : Logs()) {
        if (l == "tray recent connection failed: app error: " + std::string(c.kind)) return true;
      }
      return false;
    }));
    auto ev = shell_.Events("tray:recent-server");
    if (*c.action) {
      ASSERT_EQ(ev.size(), before + 1);
      EXPECT_EQ(ev.back().data["action"], c.action);
      EXPECT_EQ(ev.back().data["key"], c.entry.key);
    } else {
      EXPECT_EQ(ev.size(), before);
    }
    std::lock_guard l(mu_);
    // The third and fourth cases fail with the same kind. Without clearing, the line of the third
    // would end the wait of the fourth at once.
    logs_.clear();
  }
}

TEST_F(TrayOnBus, NoRebuildWhileTheSignatureStaysTheSame) {
  Install();
  const int rebuilds = tray_->NodesRebuilds();
  // The one build is that of the install; the counts below are taken from here.
  EXPECT_EQ(rebuilds, 1);
  const auto [rev1, root1] = Layout();
  // The id must survive the refreshes, or a click on a menu that is already open would miss its
  // entry.
  const int firstServerId = root1.Find("\u2068Tokyo\u2069")->id;
  for (int i = 0; i < 3; ++i) tray_->RefreshStatus();
  // A label change is a property change, not a layout change.
  backend_.With([](FakeBackend& b) { b.state = "connected"; });
  tray_->RefreshStatus();
  const auto [rev2, root2] = Layout();
  EXPECT_EQ(tray_->NodesRebuilds(), rebuilds);
  // An equal revision shows that the new status label was sent without declaring the layout
  // changed.
  EXPECT_EQ(rev2, rev1);
  EXPECT_EQ(root2.Find("\u2068Tokyo\u2069")->id, firstServerId);
  EXPECT_EQ(root2.children[0].Label(), "Status: Connected");
  // A failed server read leaves the sub-menu as it was.
  backend_.With([](FakeBackend& b) { b.serversErr = base::Error::New("cache unreadable"); });
  tray_->RefreshStatus();
  EXPECT_EQ(tray_->NodesRebuilds(), rebuilds);
  EXPECT_NE(Root().Find("\u2068Tokyo\u2069"), nullptr);
  // A changed list rebuilds once.
  backend_.With([](FakeBackend& b) {
    b.serversErr = {};
    // Only the name changes, not the id or the order, and that alone has to be enough for a
    // rebuild.
    b.servers.sections[0].servers[0].name = "Tokyo 2";
  });
  tray_->RefreshStatus();
  tray_->RefreshStatus();
  // Two refreshes, one rebuild: the second finds the same list again.
  EXPECT_EQ(tray_->NodesRebuilds(), rebuilds + 1);
  EXPECT_GT(Layout().first, rev1);
  EXPECT_NE(Root().Find("\u2068Tokyo 2\u2069"), nullptr);
}

TEST_F(TrayOnBus, ClickShowsTheWindowAndTheFirstShowingIsAnnounced) {
  Install();
  Activate();
  ASSERT_TRUE(shell_.WaitFor("show", 1));
  Activate();
  // Opening the menu counts as a click too.
  GVariant* r = call("com.canonical.dbusmenu", menuPath_.c_str(), "AboutToShow", g_variant_new("(i)", 0), "(b)");
  if (r) g_variant_unref(r);
  // The counts run on: two activations and the opened menu make three, and the menu entry below
  // makes four.
  ASSERT_TRUE(shell_.WaitFor("show", 3));
  Click(Root().Find("Open Zelmar VPN"));
  ASSERT_TRUE(shell_.WaitFor("show", 4));
  // One read from the install and one for each of the four showings make five.
  ASSERT_TRUE(backend_.WaitFor("GetConnectionState", 5));  // each showing refreshed
  EXPECT_EQ(shell_.Events("app:window-shown").size(), 1u);
  Click(Root().Find("Upgrade"));
  ASSERT_TRUE(shell_.WaitFor("emit tray:upgrade"));
  EXPECT_EQ(shell_.Events("app:window-shown").size(), 1u);
}

TEST_F(TrayOnBus, ConnectionActionAndQuit) {
  Install();
  // Disconnected, automatic selection: connect through the pool.
  backend_.With([](FakeBackend& b) { b.mode = {"auto", "", true}; });
  // There is no refresh after the mode was changed, so the click itself has to find out the
  // present mode. The same holds for the manual case below.
  Click(Root().Find("Connect..."));
  ASSERT_TRUE(backend_.WaitFor("ConnectAuto(list)"));
  // Disconnected, manual: the window, so that the user picks a server.
  backend_.With([](FakeBackend& b) { b.mode = {"manual", "n1", false}; });
  Click(Root().Find("Connect..."));
  ASSERT_TRUE(shell_.WaitFor("show"));
  // Still the one from before: in manual mode the click opened the window and connected nothing.
  EXPECT_EQ(backend_.Count("ConnectAuto(list)"), 1);
  // Disconnecting reads "Connect..." but stops; so does a recovery.
  for (auto set : {+[](FakeBackend& b) { b.state = "disconnecting"; },
                   +[](FakeBackend& b) {
                     b.state = "disconnected";
                     b.recovery.recovering = true;
                   }}) {
    // The stops of both rounds add up, so each waits for one more than it started with.
    const int stops = backend_.Count("StopTunnel(tray-disconnect)");
    backend_.With(set);
    tray_->RefreshStatus();
    // Found by position, because the label differs between the two: "Connect..." while
    // disconnecting and "Disconnect" during a recovery.
    Click(&Root().children[7]);
    ASSERT_TRUE(backend_.WaitFor("StopTunnel(tray-disconnect)", stops + 1));
  }
  // A failed stop is logged.
  backend_.With([](FakeBackend& b) { b.stopErr = base::Error::New("daemon timeout"); });
  // The backend is still recovering from the last round, so this click leads to a stop again.
  Click(&Root().children[7]);
  ASSERT_TRUE(WaitUntil([&] {
    auto l = Logs();
    return std::find(l.begin(), l.end(), "tray disconnect failed: daemon timeout") != l.end();
  }));
  Click(Root().Find("Quit Zelmar VPN"));
  // The quit hook only counts here, so the tray and the test process carry on.
  ASSERT_TRUE(WaitUntil([&] { return quits_.load() == 1; }));
}

TEST_F(TrayOnBus, PollerRefreshesEveryThreeSecondsUntilTheQuit) {
  TestWatcher watcher;  // registered at once: the poller is the clock's only sleeper
  base::FakeClock clock;
  // Declared after the clock and so run before it is destroyed, on a failed assertion as well. The
  // poller sleeps on that clock, so the tray has to be gone first.
  base::ScopedCancel uninstall([this] { Uninstall(); });  // before the clock goes
  Install(true, clock);
  ASSERT_TRUE(WaitUntil([&] { return tray_->Adapter()->Ready(); }));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  backend_.With([](FakeBackend& b) { b.state = "connected"; });
  // One millisecond short of three seconds, so the old label must still stand; the next step
  // completes the interval.
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(TopLabels()[0], "Status: Disconnected");
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return TopLabels()[0] == "Status: Connected"; }));
  // The poller has to be asleep again before the next advance, or those three seconds would not
  // wake it.
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  quitting_ = true;
  // Taken while the poller sleeps, so no read is in progress that could change the number.
  const int reads = backend_.Count("GetConnectionState");
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 0; }));  // the poller has ended
  // The wake-up at six seconds finds the quit under way and ends without asking the backend once
  // more.
  EXPECT_EQ(backend_.Count("GetConnectionState"), reads);
}

}  // namespace
}  // namespace tavro::tray
