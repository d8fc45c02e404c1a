// The tray's texts, icon keys, the icon picker, the icon controller and the
// registration adapter (on a fake clock).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/desktop/tray/tray_icons.h"
#include "app/desktop/tray/tray_labels.h"
#include "tray/fakes.h"

namespace tavro::tray {
namespace {

TEST(TrayLabels, StatusAndDiagnostics) {
  // An empty state reads as Disconnected, while "failed" comes back as the raw lower-case word, so
  // a state without a label of its own still shows something.
  const std::pair<const char*, const char*> states[] = {
      {"connected", "Connected"},         {"connecting", "Connecting"}, {"disconnected", "Disconnected"},
      {"", "Disconnected"},               {"disconnecting", "Disconnecting"}, {"failed", "failed"},
  };
  for (auto [state, label] : states) EXPECT_EQ(TrayStatusLabel(state), label) << state;

  // The language tag is matched as a whole: "zh-Hans" has its own text, but "zh-CN" gets the
  // English one, as does an empty tag.
  const std::pair<const char*, const char*> languages[] = {
      {"ar", "رفع سجلات التشخيص"},
      {"fa", "بارگذاری گزارش\u200cهای تشخیصی"},
      {"tr", "Tanılama günlüklerini yükle"},
      {"zh-Hans", "上传诊断日志"},
      {"zh-CN", "Upload diagnostic logs"},
      {"", "Upload diagnostic logs"},
  };
  for (auto [lang, label] : languages) EXPECT_EQ(DiagnosticsTrayLabel(lang), label) << lang;
  // The Persian label carries its zero-width non-joiner.
  EXPECT_NE(DiagnosticsTrayLabel("fa").find("\xE2\x80\x8C"), std::string::npos);
}

TEST(TrayLabels, ConnectionRoute) {
  // The connection is filled by position, and the five values after the flag are all strings.
  // Reordering the fields of CurrentConnectionInfo would still compile and put the texts in the
  // wrong places.
  struct Case {
    CurrentConnectionInfo c;
    const char* want;
  };
  // The server name and the place are each trimmed and wrapped in the isolate pair U+2068 and
  // U+2069, then joined by " - ". In the first row " Tokyo 3 " and " Tokyo " lose their spaces and
  // the country shows as Japan, not JP. With no name the place stands alone, then the trimmed id,
  // and a blank id ends at "Unknown".
  const Case cases[] = {
      {{false, "n1", " Tokyo 3 ", "Japan", "JP", " Tokyo "}, "\u2068Tokyo 3\u2069 - \u2068Tokyo, Japan\u2069"},
      {{false, "n1", "Tokyo 3", "", "", ""}, "\u2068Tokyo 3\u2069"},
      {{false, "n1", "", "Japan", "", "  "}, "\u2068Japan\u2069"},
      {{false, " n1 ", "", "", "", ""}, "\u2068n1\u2069"},
      {{false, "  ", "", "", "", ""}, "Unknown"},
      // An Arabic name keeps its place beside the Latin city.
      {{false, "n1", "خادم دبي 2", "UAE", "AE", "Dubai"}, "\u2068خادم دبي 2\u2069 - \u2068Dubai, UAE\u2069"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionRouteLabel(c.c), c.want);
  // Entries are trimmed first and dropped if nothing is left, and the rest keep their order.
  EXPECT_EQ(CompactStrings({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(TrayLabels, Recent) {
  struct Case {
    RecentServerInfo r;
    const char* want;
  };
  // The five texts and flags that the label depends on are passed in; everything else except the
  // fixed key keeps its default.
  auto entry = [](std::string name, std::string cc, bool shared, bool locked, bool offline, bool connected) {
    RecentServerInfo r;
    r.key = "k";
    r.name = std::move(name);
    r.countryCode = std::move(cc);
    r.shared = shared;
    r.locked = locked;
    r.offline = offline;
    r.connected = connected;
    return r;
  };
  // The country code leads and the isolated name follows, and a blank part takes its separator
  // with it. A shared server shows "Free" in place of its own name. The notes in brackets come in
  // a fixed order: locked, offline, connected.
  const Case cases[] = {
      {entry("Tokyo 3", "JP", false, false, false, false), "JP · \u2068Tokyo 3\u2069"},
      {entry("Tokyo 3", "", false, false, false, false), "\u2068Tokyo 3\u2069"},
      {entry("  ", "JP", false, false, false, false), "JP"},
      {entry("Free Tokyo", "JP", true, false, false, false), "Free · JP"},
      {entry("Free Tokyo", "JP", true, true, true, true), "Free · JP (Locked, Node offline, Connected)"},
      {entry("Oslo", "NO", false, false, true, false), "NO · \u2068Oslo\u2069 (Node offline)"},
      {entry("Oslo", "NO", false, false, false, true), "NO · \u2068Oslo\u2069 (Connected)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecentTrayLabel(c.r), c.want);
}

TEST(TrayLabels, ServiceTextsAreOneShortIsolatedLine) {
  // The limit is 48 characters with the ellipsis counted in: 48 letters pass unchanged, while 49
  // become 47 letters and the ellipsis.
  const std::string fortyEight(48, 'a');
  // Runs of whitespace and control characters shrink to one space, and none is left at the ends.
  // The literal before "b" is split because a hex escape would otherwise take the b as another
  // digit. In the row with 46 letters and " bcd", the cut after 47 characters ends on the space,
  // which is dropped before the ellipsis is added.
  const std::pair<std::string, std::string> texts[] = {
      {"  Tokyo  3 ", "Tokyo 3"},
      {"Tokyo\nOsaka\r\t", "Tokyo Osaka"},
      {"a\x01\x7f\xc2\x85" "b", "a b"},                                   // C0, DEL and C1 controls
      {"evil\u2069\u202e name", "evil name"},                         // direction controls cannot escape
      {fortyEight, fortyEight},
      {fortyEight + "b", std::string(47, 'a') + "\u2026"},
      {std::string(46, 'a') + " bcd", std::string(46, 'a') + "\u2026"},  // no space before the ellipsis
      {"\u0645\u0631\u062d\u0628\u0627", "\u0645\u0631\u062d\u0628\u0627"},
      {" \n\t ", ""},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(TrayText(in), want) << in;
  // Characters, not bytes, are counted.
  std::string arabic;
  // This letter takes two bytes in UTF-8, so the input is 60 characters but 120 bytes. A limit
  // counted in bytes would keep far fewer than the 47 letters expected below, and could split one.
  for (int i = 0; i < 60; ++i) arabic += "\u0628";
  std::string cut;
  for (int i = 0; i < 47; ++i) cut += "\u0628";
  EXPECT_EQ(TrayText(arabic), cut + "\u2026");

  // The label falls back from name to city to country and then to "Unknown". The id stays set
  // through the first three checks and must not appear in the label.
  ServerInfo s;
  s.id = "srv-internal-7";
  s.city = " Dubai ";
  s.country = "UAE";
  EXPECT_EQ(ServerTrayLabel(s), "\u2068Dubai\u2069") << "a blank name falls back to the city";
  s.city.clear();
  EXPECT_EQ(ServerTrayLabel(s), "\u2068UAE\u2069");
  s.name = "Dubai-DXB 2";
  EXPECT_EQ(ServerTrayLabel(s), "\u2068Dubai-DXB 2\u2069");
  EXPECT_EQ(ServerTrayLabel(ServerInfo{}), "Unknown") << "never a blank item";
}

// The signature is a string to compare: equal input must give equal text, and a changed lock,
// selection or recent list must change it. A field left out of it would let a changed menu pass as
// unchanged.
TEST(TrayLabels, SignatureCoversWhatTheSubMenuShows) {
  ServerListInfo a;
  a.connectionMode = "manual";
  a.sections.push_back({"s", {{"n1", "Tokyo", false, {true}}}});
  std::vector<RecentServerInfo> recents;
  const std::string base = NodesSignature(a, recents);
  EXPECT_EQ(base, NodesSignature(a, recents));
  // Each variant starts as a copy of the same list, so one field alone accounts for the
  // difference. The recent list is extended last because the comparisons before it share it while
  // it is still empty.
  ServerListInfo b = a;
  b.sections[0].servers[0].locked = true;
  EXPECT_NE(base, NodesSignature(b, recents));
  ServerListInfo c = a;
  c.selectedNodeId = "n1";
  EXPECT_NE(base, NodesSignature(c, recents));
  recents.push_back({"k", "n1", "Tokyo", "JP"});
  EXPECT_NE(base, NodesSignature(a, recents));
}

TEST(TrayIcons, Keys) {
  // The first argument picks the light or dark prefix. Any state other than the exact words
  // "connected" and "connecting" falls back to the disconnected icon, so a capital letter is
  // enough to miss.
  EXPECT_EQ(TrayIconKey(false, "connected"), "dark-connected");
  EXPECT_EQ(TrayIconKey(false, "connecting"), "dark-connecting");
  EXPECT_EQ(TrayIconKey(false, "failed"), "dark-disconnected");
  EXPECT_EQ(TrayIconKey(false, "disconnecting"), "dark-disconnected");
  EXPECT_EQ(TrayIconKey(true, "connected"), "light-connected");
  EXPECT_EQ(TrayIconKey(false, "Connected"), "dark-disconnected");
}

// An ICO container with one entry per width; each image's bytes name its width.
std::string icoOf(const std::vector<int>& widths) {
  // The header takes 6 bytes and each table entry 16, all zero at first; the images are appended
  // behind them. For widths 32 and 48 the table ends at 6 + 32 = 38, so "w32" starts at 38 and
  // "w48" at 41.
  std::string out(6 + 16 * widths.size(), '\0');
  out[2] = 1;
  out[4] = static_cast<char>(widths.size());
  for (size_t i = 0; i < widths.size(); ++i) {
    const std::string img = "w" + std::to_string(widths[i]);
    // The offset has to be read before the image is appended, because it is the size of the
    // container so far.
    const size_t e = 6 + 16 * i, off = out.size();
    // The width has a single byte in this format, so 256 is stored as 0.
    out[e] = static_cast<char>(widths[i] % 256);
    out[e + 8] = static_cast<char>(img.size());
    // The offset is little-endian and only its two low bytes are written, which is enough for
    // containers below 64 KiB.
    out[e + 12] = static_cast<char>(off & 0xff);
    out[e + 13] = static_cast<char>(off >> 8);
    out += img;
  }
  return out;
}

TEST(TrayIcons, Picker) {
  struct Case {
    std::vector<int> widths;
    const char* want;
  };
  // The smallest image at least as wide as asked wins, and if all are narrower the widest does:
  // {32, 48} gives 32 and {8, 12} gives 12. A stored width of 0 means 256, so {0, 20} gives 20
  // rather than the zero entry.
  const Case cases[] = {
      {{32, 24, 20, 16}, "w16"}, {{32, 48}, "w32"}, {{8, 12}, "w12"}, {{16, 16}, "w16"}, {{0, 20}, "w20"},
  };
  for (const Case& c : cases) {
    auto img = PickIconImage(icoOf(c.widths), 16);
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(*img, c.want);
  }
  EXPECT_FALSE(PickIconImage("", 16));
  // Ten bytes hold the header and only part of the one table entry, so the read must stop at the
  // end of the data.
  EXPECT_FALSE(PickIconImage(icoOf({16}).substr(0, 10), 16));
  std::string bad = icoOf({16});
  // This is the length field of the first entry, at 6 + 8 = 14. The image starts at 22 in a
  // container of 25 bytes, so a length of 100 reaches far outside it.
  bad[6 + 8] = 100;  // length past the end
  EXPECT_FALSE(PickIconImage(bad, 16));
}

TEST(TrayIcons, EmbeddedFilesDecodeToSixteenPixelPixmaps) {
  for (const char* key : {"dark-connected", "dark-connecting", "dark-disconnected", "light-connected",
                          "light-connecting", "light-disconnected"}) {
    SCOPED_TRACE(key);
    auto png = TrayIconImage(key, 16);
    ASSERT_TRUE(png);
    auto px = DecodeIconPixmap(*png);
    ASSERT_TRUE(px) << px.error().Text();
    EXPECT_EQ(px->width, 16);
    EXPECT_EQ(px->height, 16);
    ASSERT_EQ(px->argb.size(), 16u * 16u * 4u);
    // Transparent corners, an opaque centre.
    EXPECT_EQ(static_cast<uint8_t>(px->argb[0]), 0);
    // Each pixel takes four bytes with alpha first, so the centre pixel at row 8, column 8 has its
    // alpha at (8 * 16 + 8) * 4 = 544.
    EXPECT_EQ(static_cast<uint8_t>(px->argb[(8 * 16 + 8) * 4]), 255);
    for (int size : {32, 48, 64, 128}) {
      auto big = TrayIconImage(key, size);
      ASSERT_TRUE(big);
      EXPECT_EQ(DecodeIconPixmap(*big)->width, size);
    }
  }
  // An unknown key is an error; no other icon is put in its place.
  EXPECT_FALSE(TrayIconImage("dark-sleeping", 16));
}

TEST(TrayIcons, ControllerPassesOnChangesOnly) {
  std::vector<std::string> applied;
  TrayIconController c([] { return ReadTaskbarLightTheme(); }, [&](const std::string& k) { applied.push_back(k); });
  // Five states give three calls. The second "connecting" repeats the key, and "failed" and
  // "disconnecting" share the disconnected key, so the last one passes nothing on.
  for (const char* s : {"connecting", "connecting", "connected", "failed", "disconnecting"}) c.Refresh(s);
  EXPECT_EQ(applied, (std::vector<std::string>{"dark-connecting", "dark-connected", "dark-disconnected"}));
  // A theme that cannot be read counts as dark. The last key applied before this was
  // "dark-disconnected", so the check below also shows that the new controller made its call.
  TrayIconController broken([]() -> base::Result<bool> { return base::Fail(base::Error::New("no theme")); },
                            [&](const std::string& k) { applied.push_back(k); });
  broken.Refresh("connected");
  EXPECT_EQ(applied.back(), "dark-connected");
}

// The mutex is needed because the adapter may call the host from another thread while the test
// reads the lists; that is also why the tests poll with WaitUntil.
class FakeHost : public TrayHost {
 public:
  // Registration fails until a test sets this, which it may do while a retry is under way, hence
  // the atomic.
  std::atomic<bool> registers{false};
  bool Register() override {
    std::lock_guard l(mu);
    ++registerCalls;
    return registers.load();
  }
  void SetIcon(const std::string& key) override {
    std::lock_guard l(mu);
    icons.push_back(key);
  }
  std::vector<std::string> Icons() {
    std::lock_guard l(mu);
    return icons;
  }
  int RegisterCalls() {
    std::lock_guard l(mu);
    return registerCalls;
  }
  std::mutex mu;
  std::vector<std::string> icons;
  int registerCalls = 0;
};

// The adapter is declared last so that it is destroyed first, while the host, the clock and the
// lists its callbacks write to still exist. The callbacks hold this rig's address, so it must not
// be moved.
struct AdapterRig {
  FakeHost host;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> records, lines;
  std::unique_ptr<TrayAdapter> adapter;
  AdapterRig() {
    TrayAdapterOptions o;
    o.host = &host;
    o.clock = &clock;
    o.log = [this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    };
    o.record = [this](const std::string& level, const std::string& event, const json::Value& f) {
      std::lock_guard l(mu);
      // A record becomes one text of level, event and source, and a missing source leaves the last
      // part empty.
      records.push_back(level + " " + event + " " + f.value("source", ""));
    };
    adapter = std::make_unique<TrayAdapter>(std::move(o));
  }
  std::vector<std::string> Records() {
    std::lock_guard l(mu);
    return records;
  }
};

TEST(TrayAdapter, AppliesTheLatestKeyOnceRegistered) {
  AdapterRig r;
  r.adapter->SetIcon("dark-disconnected");
  // Prime hands the current key to the host without waiting for a registration.
  r.adapter->Prime();
  EXPECT_EQ(r.host.Icons(), (std::vector<std::string>{"dark-disconnected"}));
  r.adapter->SetIcon("dark-connecting");
  // Of the two keys set before registration only this later one reaches the host, so the list
  // grows from one entry to two and not to three.
  r.adapter->SetIcon("dark-connected");
  EXPECT_FALSE(r.adapter->Ready());
  EXPECT_EQ(r.host.Icons().size(), 1u);  // nothing applied before registration
  r.adapter->OnRegistration({true, "register", 1, 0, false});
  ASSERT_TRUE(test::WaitUntil([&] { return r.host.Icons().size() == 2; }));
  EXPECT_EQ(r.host.Icons().back(), "dark-connected");
  // A second report applies the same key again.
  r.adapter->OnRegistration({true, "watcher", 2, 0, false});
  ASSERT_TRUE(test::WaitUntil([&] { return r.host.Icons().size() == 3; }));
  EXPECT_EQ(r.host.Icons().back(), "dark-connected");
  EXPECT_EQ(r.Records(), (std::vector<std::string>{"info tray_ready register", "info tray_ready watcher"}));
  std::lock_guard l(r.mu);
  EXPECT_EQ(r.lines[0], "tray tray_ready: map[attempt:1 icon:dark-connected source:register]");
}

TEST(TrayAdapter, RetriesAFailedRegistrationOnTheSchedule) {
  AdapterRig r;
  r.adapter->OnRegistration({false, "register", 1, 2, false});
  r.adapter->OnRegistration({false, "register", 2, 2, false});  // no second series
  r.adapter->OnRegistration({false, "modify_failed", 3, 2, false});
  EXPECT_EQ(r.adapter->RetrySeries(), 1);
  // 1, 2, 5, 10 and 30 seconds, then the series gives up.
  for (int i = 0, delays[] = {1, 2, 5, 10, 30}; i < 5; ++i) {
    // The clock may move only once the retry is asleep. Advancing earlier would start its wait
    // from the later time and shift the deadline.
    ASSERT_TRUE(r.clock.AwaitSleepers(1));
    // Stopping one millisecond short shows that the retry is not early; the last millisecond then
    // has to trigger it.
    r.clock.Advance(std::chrono::seconds(delays[i]) - std::chrono::milliseconds(1));
    EXPECT_EQ(r.host.RegisterCalls(), i);
    r.clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::WaitUntil([&] { return r.host.RegisterCalls() == i + 1; }));
  }
  // The series must have ended before the next failure is reported, or that report would count as
  // part of it.
  ASSERT_TRUE(test::WaitUntil([&] { return !r.adapter->Retrying(); }));
  r.adapter->OnRegistration({false, "register", 4, 2, false});  // the first series has ended
  EXPECT_EQ(r.adapter->RetrySeries(), 2);
  // A retry's own failure starts none.
  r.adapter->OnRegistration({false, "retry", 5, 2, false});
  EXPECT_EQ(r.adapter->RetrySeries(), 2);
  // The series stops at the first successful registration.
  r.host.registers = true;
  ASSERT_TRUE(r.clock.AwaitSleepers(1));
  r.clock.Advance(std::chrono::seconds(1));
  // Five calls came from the first series and the sixth is the second series' first try, one
  // second in. It succeeds, so the later delays are not used.
  ASSERT_TRUE(test::WaitUntil([&] { return r.host.RegisterCalls() == 6 && !r.adapter->Retrying(); }));
  r.adapter->OnRegistration({false, "register", 6, 2, false});
  EXPECT_EQ(r.adapter->RetrySeries(), 3);
  auto rec = r.Records();
  // The source decides the event: a failed "register" is logged as a failed add, "modify_failed"
  // as a failed update.
  EXPECT_EQ(rec[0], "warn tray_add_failed register");
  EXPECT_EQ(rec[2], "warn tray_update_failed modify_failed");
}

}  // namespace
}  // namespace tavro::tray
