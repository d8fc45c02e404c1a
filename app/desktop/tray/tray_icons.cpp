/*
 * Chooses, decodes and delivers the tray icon, and keeps its registration going.
 * TrayIconController turns the theme and the connection state into a key and passes on only
 * changes. TrayAdapter stores the latest key, and its applier thread sends it to the host while
 * the icon is registered. Registration reports drive the adapter: success makes it send the icon
 * again, and failure starts a series of delayed retries. The image functions take a key's embedded
 * ICO, pick one entry and turn PNG data into ARGB bytes.
 */
#include "app/desktop/tray/tray_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "base/gobject_ptr.h"
#include "base/strings.h"

namespace tavro::tray {

using base::Error;
using base::Result;

// States other than "connected" and "connecting" share one image: (true, "connecting") gives
// "light-connecting" and (false, "error") gives "dark-disconnected".
std::string TrayIconKey(bool lightTaskbar, std::string_view state) {
  std::string word = (state == "connected" || state == "connecting") ? std::string(state) : "disconnected";
  return std::string(lightTaskbar ? "light" : "dark") + "-" + word;
}

namespace {

// Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. The caller must make sure that at + 1
// is inside d. The casts through uint8_t stop bytes above 0x7F from being sign-extended.
uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8);
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | (le16(d, at + 2) << 16); }

}  // namespace

// Picks the narrowest image that is at least size wide, or the widest if none is. With widths 16,
// 32 and 48, a size of 24 picks 32 and a size of 64 picks 48. Equal widths keep the earlier entry.
Result<std::string> PickIconImage(std::string_view ico, int size) {
  if (ico.size() < 6) return base::Fail(Error::New("tray icon: file too short"));
  const size_t count = le16(ico, 4);
  // The directory is a 6-byte header plus 16 bytes per entry, so two entries need 38 bytes. This
  // check covers the reads in the loop and of the chosen entry below.
  if (count == 0 || ico.size() < 6 + 16 * count) return base::Fail(Error::New("tray icon: bad directory"));
  int best = -1, bestWidth = 0;      // narrowest at least `size` wide
  int widest = -1, widestWidth = 0;  // widest overall
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    int w = static_cast<uint8_t>(ico[e]);
    // The width field is a single byte, and ICO files write 256 as 0.
    if (w == 0) w = 256;
    if (w >= size && (best < 0 || w < bestWidth)) best = static_cast<int>(i), bestWidth = w;
    if (widest < 0 || w > widestWidth) widest = static_cast<int>(i), widestWidth = w;
  }
  const size_t e = 6 + 16 * static_cast<size_t>(best >= 0 ? best : widest);
  const size_t length = le32(ico, e + 8), offset = le32(ico, e + 12);
  // The offset is checked first so that the subtraction cannot wrap; adding offset and length is
  // avoided for the same reason.
  if (offset > ico.size() || length > ico.size() - offset) return base::Fail(Error::New("tray icon: entry out of range"));
  return std::string(ico.substr(offset, length));
}

Result<std::string> TrayIconImage(std::string_view key, int size) {
  std::string_view ico = EmbeddedTrayIcon(key);
  if (ico.empty()) return base::Fail(base::Errorf("tray icon: no image for {}", key));
  return PickIconImage(ico, size);
}

// Produces four bytes per pixel in the order A, R, G, B, with no padding between rows.
Result<IconPixmap> DecodeIconPixmap(std::string_view png) {
  base::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return base::Fail(Error::New("tray icon: no PNG loader"));
  GError* raw = nullptr;
  // Closing completes the decoding and may itself fail, so an image counts as good only when both
  // calls succeed.
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &raw) &&
            gdk_pixbuf_loader_close(loader.get(), &raw);
  base::GErrorPtr err(raw);
  Result<IconPixmap> out = base::Fail(Error::New("tray icon: undecodable image"));
  if (ok) {
    // The pixbuf belongs to the loader, so its pixels are copied out while the loader is alive.
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // With another sample depth, out keeps its "undecodable image" error.
    if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
      IconPixmap px;
      px.width = gdk_pixbuf_get_width(pb);
      px.height = gdk_pixbuf_get_height(pb);
      const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
      const guchar* pixels = gdk_pixbuf_read_pixels(pb);
      px.argb.reserve(static_cast<size_t>(px.width) * px.height * 4);
      for (int y = 0; y < px.height; ++y) {
        for (int x = 0; x < px.width; ++x) {
          // Rows start stride bytes apart, which can be more than width times channels because of
          // padding.
          const guchar* p = pixels + y * stride + x * channels;
          // An image without an alpha channel becomes fully opaque.
          px.argb.push_back(static_cast<char>(channels == 4 ? p[3] : 255));
          px.argb.push_back(static_cast<char>(p[0]));
          px.argb.push_back(static_cast<char>(p[1]));
          px.argb.push_back(static_cast<char>(p[2]));
        }
      }
      out = std::move(px);
    }
  } else if (err) {
    out = base::Fail(base::Errorf("tray icon: {}", err->message));
  }
  if (!ok) gdk_pixbuf_loader_close(loader.get(), nullptr);
  return out;
}

TrayIconController::TrayIconController(ThemeReader readTheme, Apply apply)
    : readTheme_(std::move(readTheme)), apply_(std::move(apply)) {}

// The lock is held through apply_, so concurrent refreshes deliver their keys one after another
// and lastKey_ matches the last one delivered. An unreadable theme counts as dark.
void TrayIconController::Refresh(std::string_view state) {
  std::lock_guard lock(mu_);
  bool light = false;
  if (readTheme_) {
    auto r = readTheme_();
    light = r && *r;
  }
  std::string key = TrayIconKey(light, state);
  if (key == lastKey_) return;
  if (apply_) apply_(key);
  lastKey_ = std::move(key);
}

// For attempt 0, error "x" and source "register", the event "tray_add_failed" becomes "tray
// tray_add_failed: map[attempt:0 error:x source:register]". Strings are written without quotes,
// other values as JSON.
std::string TrayRecordLine(const std::string& event, const json::Value& fields) {
  // Go's %v of a map: keys in order, "map[k:v k:v]".
  std::vector<std::pair<std::string, std::string>> items;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    items.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : json::Dump(it.value()));
  }
  std::sort(items.begin(), items.end());
  std::string out = "tray " + event + ": map[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i].first + ":" + items[i].second;
  }
  return out + "]";
}

TrayAdapter::TrayAdapter(TrayAdapterOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto journal = std::move(opts_.record);
  // Wraps the journal hook so that one record call writes the log line and then the journal entry,
  // if there is a journal.
  opts_.record = [log = opts_.log, journal](const std::string& level, const std::string& event,
                                            const json::Value& fields) {
    log(TrayRecordLine(event, fields));
    if (journal) journal(level, event, fields);
  };
  // Started last, because the thread reads opts_, which must be final by then.
  applier_ = std::jthread([this](std::stop_token st) { applier(st); });
}

// Tasks end first, so no retry series is left to register the icon or report back while the
// applier is being stopped.
TrayAdapter::~TrayAdapter() {
  tasks_.Shutdown();
  applier_.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

void TrayAdapter::kick() {
  std::lock_guard lock(mu_);
  kicked_ = true;  // one pending wake-up is enough
  cv_.notify_all();
}

// Only notes the key and wakes the applier, so the caller does not wait for the host. If several
// keys arrive quickly, the latest one wins.
void TrayAdapter::SetIcon(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    desired_ = key;
  }
  kick();
}

// Sends the wanted icon on the caller's thread without waiting for a registration. applied_ is
// left alone, so the applier sends the icon again once the host is ready.
void TrayAdapter::Prime() {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = desired_;
  }
  if (!key.empty() && opts_.host) opts_.host->SetIcon(key);
}

bool TrayAdapter::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

int TrayAdapter::RetrySeries() const {
  std::lock_guard lock(mu_);
  return series_;
}

bool TrayAdapter::Retrying() const {
  std::lock_guard lock(mu_);
  return retrying_;
}

void TrayAdapter::applier(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [this] { return kicked_; });
    if (stop.stop_requested()) return;
    kicked_ = false;
    // While not registered, the key simply stays in desired_; OnRegistration wakes the applier
    // again when the icon is added.
    if (!ready_ || desired_.empty() || desired_ == applied_) continue;
    applied_ = desired_;
    std::string key = applied_;
    // The host is called without the lock, so SetIcon and OnRegistration are not held up. A kick
    // during the call leaves kicked_ set, and the next wait returns at once.
    lock.unlock();
    if (opts_.host) opts_.host->SetIcon(key);
    lock.lock();
  }
}

void TrayAdapter::OnRegistration(const RegistrationReport& report) {
  if (report.added) {
    std::string icon;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      // A newly added icon has to be sent its image even if the key is unchanged, so the record of
      // what was applied is dropped.
      applied_.clear();
      icon = desired_;
    }
    kick();
    json::Value f = json::Value::object();
    f["source"] = report.source;
    f["attempt"] = report.attempt;
    f["icon"] = icon;
    opts_.record("info", "tray_ready", f);
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(mu_);
    ready_ = false;
    // One series runs at a time. A failure reported by a retry does not start another, or the
    // attempts would multiply.
    if (!retrying_ && report.source != "retry") {
      retrying_ = true;
      start = true;
      ++series_;
    }
  }
  json::Value f = json::Value::object();
  f["source"] = report.source;
  f["attempt"] = report.attempt;
  f["errno"] = report.errnum;
  f["shell_tray_wnd"] = report.shellTrayWindow;
  opts_.record("warn", report.source == "modify_failed" ? "tray_update_failed" : "tray_add_failed", f);
  // If the task group refuses the task, retrying_ is cleared again; otherwise it would block later
  // series.
  if (start && !tasks_.Go([this](const base::Context& ctx) { retrySeries(ctx); })) {
    std::lock_guard lock(mu_);
    retrying_ = false;
  }
}

// Makes at most one attempt per delay, so three delays give up to three. Ready is checked after
// each sleep because the icon may have been registered by other means meanwhile. Once the series
// ends, a later failure from another source can start a new one.
void TrayAdapter::retrySeries(const base::Context& ctx) {
  for (base::Duration d : opts_.delays) {
    if (opts_.clock->Sleep(ctx, d)) break;
    if (Ready() || (opts_.host && opts_.host->Register())) break;
  }
  std::lock_guard lock(mu_);
  retrying_ = false;
}

}  // namespace tavro::tray
