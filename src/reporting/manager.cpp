/*
 * Keeps one in-memory record of identifiers, preferences, remote settings and queued events, and
 * writes it back to disk as changes are made. New loads or creates that record and starts the
 * loop. Track filters, caps and samples an event before enqueueLocked stamps it into the queue.
 * Flush copies batches out of the queue, posts them without holding mu_, and takes the mutex again
 * to remove what the reply settled. A generation counter links the two halves, so a change of
 * consent, settings or identity made during a send voids its result. Functions ending in Locked
 * expect the caller to hold mu_.
 */
#include "reporting/manager.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "ids/ids.h"
#include "reporting/analytics.h"
#include "reporting/relay_keys.h"

namespace tavro::reporting {

const base::Error ErrDirectoryRequired = base::Error::New("reporting directory required");
const base::Error ErrInvalidIdentifiers = base::Error::New("invalid reporting identifiers");
const base::Error ErrClosed = base::Error::New("reporting closed");
const base::Error ErrRetryBackoff = base::Error::New("analytics retry backoff");
const base::Error ErrInvalidAnalyticsURL = base::Error::New("invalid analytics API URL");
const base::Error ErrAnalyticsHTTPS = base::Error::New("analytics API requires HTTPS");
const base::Error ErrRateLimited = base::Error::New("analytics rate limited");

namespace {

constexpr const char* kFileName = "reporting.json";
constexpr base::Duration kFlushEvery = std::chrono::seconds(10);
// Bounds one whole Flush started by the loop, however many batches it sends, while kClientTimeout
// caps each single request.
constexpr base::Duration kLoopFlushLimit = std::chrono::seconds(15);
constexpr base::Duration kCloseFlushLimit = std::chrono::seconds(2);
// Wait after a transport failure or a refused batch; a 429 reply sets its own instant from
// Retry-After instead.
constexpr base::Duration kBackoff = std::chrono::seconds(30);
constexpr base::Duration kClientTimeout = std::chrono::seconds(15);

// Region codes whose consent rule is settled. A code listed here but not in consentRegions is
// exempt from consent, so adding one here alone switches reporting on by default for new installs
// there. "UK" is accepted beside "GB".
const std::set<std::string_view>& knownRegions() {
  static const std::set<std::string_view> s = {
      "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB", "BD",
      "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV", "BW", "BY", "BZ", "CA",
      "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE",
      "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA",
      "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK",
      "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO", "JP",
      "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS", "LT",
      "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS",
      "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ",
      "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS",
      "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS", "ST",
      "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV", "TW",
      "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA",
      "ZM", "ZW", "UK"};
  return s;
}

// Regions where a new install starts with reporting off until the user answers. A code must also
// stand in knownRegions to be looked up here, though an unlisted code ends with the same answer.
const std::set<std::string_view>& consentRegions() {
  static const std::set<std::string_view> s = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE",
                                               "GR", "HU", "IE", "IT", "LV", "LT", "LU", "MT", "NL", "PL", "PT",
                                               "RO", "SK", "SI", "ES", "SE", "GB", "UK", "IS", "LI", "NO"};
  return s;
}

// Cuts the text to its first ten characters, the YYYY-MM-DD part, which Track compares as a plain
// string to notice a new day.
std::string utcDay(const base::Time& t) {
  std::string s = base::FormatRFC3339(t);
  return s.substr(0, 10);
}

// Any such error fails the whole decode, and load then moves the record aside rather than using
// half of it.
base::Error typeErr(std::string_view key) { return base::Errorf("reporting.json: {} has the wrong type", key); }

// Strict readers of the file's members: absent leaves the default.
base::Error readBool(const json::Value& o, const char* key, bool& out) {
  auto it = o.find(key);
  // An explicit null counts as absent, so the caller's default stays in place.
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeErr(key);
  out = it->get<bool>();
  return {};
}
base::Error readInt(const json::Value& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_number_integer()) out = it->get<int64_t>();
  else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = it->get<int64_t>();
  else return typeErr(key);
  return {};
}
base::Error readUint(const json::Value& o, const char* key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // A non-negative number may be held as signed or unsigned, depending on how the value was built;
  // both are accepted and a negative one is refused.
  if (it->is_number_unsigned()) out = it->get<uint64_t>();
  else if (it->is_number_integer() && it->get<int64_t>() >= 0) out = static_cast<uint64_t>(it->get<int64_t>());
  else return typeErr(key);
  return {};
}
base::Error readString(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return typeErr(key);
  out = it->get<std::string>();
  return {};
}
base::Error readNumber(const json::Value& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Integers pass too, so a rate stored as 1 reads as 1.0.
  if (!it->is_number()) return typeErr(key);
  out = it->get<double>();
  return {};
}
base::Error readTime(const json::Value& o, const char* key, base::Time& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return typeErr(key);
  const std::string& s = it->get_ref<const std::string&>();
  // Year 1 is the text form of an unset time. Mapping it to a default Time keeps IsZero true after
  // a reload, which Track relies on for lastOpen.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    out = base::Time();
    return {};
  }
  auto t = base::ParseRFC3339(s);
  if (!t) return base::Wrap(t.error(), std::string("reporting.json: ") + key + ": ");
  out = *t;
  return {};
}

json::Value encodeTime(const base::Time& t) { return json::Value(base::FormatRFC3339Nano(t)); }

json::Value encodeEvent(const Event& e) {
  json::Value v = json::Value::object();
  v["event"] = e.event;
  // The relay body and the saved record share this shape, so properties is forced to be an object;
  // decode refuses any other non-null type.
  v["properties"] = e.properties.is_object() ? e.properties : json::Value::object();
  v["timestamp"] = encodeTime(e.timestamp);
  return v;
}

// The sequence number enqueueLocked put under "q" identifies an event after it was copied out of
// the queue. Positions can't serve for that, since the queue may change during a send.
std::optional<uint64_t> sequenceOf(const Event& e) {
  auto it = e.properties.find("q");
  if (it == e.properties.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The relay's body for the first n events of a batch.
std::string encodeBatchBody(const std::vector<Event>& batch, size_t n) {
  json::Value body = json::Value::object();
  body["api_key"] = detail::kAnalyticsRelayKey;
  json::Value arr = json::Value::array();
  for (size_t i = 0; i < n; ++i) arr.push_back(encodeEvent(batch[i]));
  body["batch"] = std::move(arr);
  // Invalid UTF-8 in a property is replaced instead of making dump throw, so one bad string can't
  // abort a flush.
  return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::string EnvironmentFor(const std::string& channel) {
  if (channel == "test") return "test";
  if (channel == "release" || channel == "production") return "production";
  return "dev";
}

// Trims and upper-cases first, so " de " is looked up as "DE" and needs consent, while "US" is
// known and exempt. A code outside the known list, such as "XX", needs consent.
bool requiresConsent(std::string_view region) {
  std::string r = base::ToUpper(base::TrimSpace(region));
  if (knownRegions().count(r)) return consentRegions().count(r) > 0;
  return true;
}

// Eight random bytes become a 64-bit integer, whose top 53 bits are scaled by 2^-53. A double
// holds 53 bits exactly, so the largest result is 1 - 2^-53 and 1 itself can't occur. A failing
// source gives no number, and Track then drops the event.
std::optional<double> CryptoUniform() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  uint64_t u = 0;
  for (unsigned char c : b) u = (u << 8) | c;
  return static_cast<double>(u >> 11) * 0x1.0p-53;
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  // The option has a default, but a caller can still set it to null; everything later dereferences
  // the clock unchecked.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

// Stops the loop without a last flush; Close is what sends the remainder. The explicit stop
// matters because runLoop watches its own context and not the jthread's stop token, so the join
// would otherwise wait on a loop nobody ended. stop_ is empty when New failed early.
Manager::~Manager() {
  if (stop_) stop_();
  if (loop_.joinable()) loop_.join();
}

// The loop starts last, once the record is loaded, pruned and written, so its thread never sees a
// half-built manager. A directory, load or write failure is returned instead of a manager.
base::Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  if (opts.Directory.empty()) return base::Fail(ErrDirectoryRequired);
  std::error_code ec;
  std::filesystem::create_directories(opts.Directory, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", opts.Directory, ec.message()));
  ::chmod(opts.Directory.c_str(), 0700);
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  m->client_ = m->opts_.HTTPClient ? m->opts_.HTTPClient : std::make_shared<httptransport::Transport>();
  {
    std::lock_guard lock(m->mu_);
    if (base::Error e = m->load()) return base::Fail(e);
    // The saved settings may already forbid analytics, so events left from an earlier run are
    // pruned before anything can send them.
    m->dropQueueUnlessAllowedLocked();
    // Writes the record even on a first run: without this the new identifiers would be lost if the
    // process ended before the next change.
    if (base::Error e = m->persistLocked()) return base::Fail(e);
  }
  auto [stopCtx, stop] = base::WithCancel(base::Background());
  m->stop_ = stop;
  if (m->opts_.startLoop) {
    // The thread gets a raw pointer on purpose of lifetime: a shared_ptr held by the loop would
    // keep the manager alive and its destructor would not run. The destructor joins the thread, so
    // the pointer stays valid.
    Manager* raw = m.get();
    m->loop_ = std::jthread([raw, stopCtx = stopCtx] { raw->runLoop(stopCtx); });
  }
  return m;
}

// Resets everything, then derives the defaults from the region: where consent is needed both kinds
// of reporting start off and pending, elsewhere both start on.
void Manager::freshRecordLocked() {
  disk_ = Persisted{};
  const bool needs = requiresConsent(opts_.Region);
  disk_.installID = ids::NewUUID();
  // load rejects a record whose two identifiers are equal, so the second is drawn again until it
  // differs.
  do {
    disk_.sentryInstallID = ids::NewUUID();
  } while (disk_.sentryInstallID == disk_.installID);
  disk_.installedAt = now();
  disk_.preferences.needs_consent = needs;
  disk_.preferences.usage_analytics = !needs;
  disk_.preferences.crash_reports = !needs;
  disk_.preferences.consent_version = 0;
  disk_.config.ErrorSampleRate = kDefaultErrorSampleRate;
  json::Value props = json::Value::object();
  props["src"] = "direct";
  // This is the one place app_install is queued, since Track refuses it. It skips the activity
  // check because the remote settings aren't known yet; the event waits in the queue until they
  // are and consent is settled.
  enqueueLocked("app_install", std::move(props));
}

// Fills disk_ from the file, or from freshRecordLocked when there is none or it is damaged. It
// doesn't write the record itself; New does that right after.
base::Error Manager::load() {
  const std::string path = opts_.Directory + "/" + kFileName;
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means a first run. Other read errors go back to the caller, so a record
    // that is merely unreadable isn't replaced by a new identity.
    if (base::Is(text.error(), base::ErrNotExist)) {
      freshRecordLocked();
      return {};
    }
    return text.error();
  }
  Persisted p;
  base::Error bad = decode(*text, p);
  // Parsing alone doesn't prove the record usable: absent identifiers decode as empty strings and
  // are caught here.
  if (!bad && (!ids::IsUUID(p.installID) || !ids::IsUUID(p.sentryInstallID) || p.installID == p.sentryInstallID)) {
    bad = ErrInvalidIdentifiers;
  }
  if (bad) {
    // A damaged record is kept aside for inspection; the install starts
    // afresh with consent pending, so nothing is sent before the user agrees.
    const std::string aside = path + ".bad";
    // The old file has to be out of the way before New writes the fresh record to the same path,
    // so a failed rename ends the load with the original error.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Wrap(bad, "reporting.json is damaged and cannot be moved aside: ");
    }
    (void)base::SyncDir(opts_.Directory);
    if (opts_.supportLog) opts_.supportLog("reporting state damaged, moved aside: " + bad.Text());
    freshRecordLocked();
    // Overrides what the region chose, so even an exempt region waits for an answer here. The
    // queued app_install stays, because pending consent keeps the queue.
    disk_.preferences.needs_consent = true;
    disk_.preferences.usage_analytics = false;
    disk_.preferences.crash_reports = false;
    return {};
  }
  // Keeps the newest events: with 520 stored, the first 20 are erased.
  if (p.queue.size() > kMaxQueue) p.queue.erase(p.queue.begin(), p.queue.end() - kMaxQueue);
  disk_ = std::move(p);
  return {};
}

// Turns the record into the text decode reads back. The account's UID is left out of the config,
// so after a restart it is empty until ApplyConfig brings it again.
std::string Manager::encode(const Persisted& p) {
  json::Value v = json::Value::object();
  v["install_id"] = p.installID;
  v["sentry_install_id"] = p.sentryInstallID;
  v["installed_at"] = encodeTime(p.installedAt);
  v["preferences"] = json::EncodeValue(p.preferences);
  json::Value c = json::Value::object();
  c["Known"] = p.config.Known;
  c["AnalyticsEnabled"] = p.config.AnalyticsEnabled;
  c["CrashEnabled"] = p.config.CrashEnabled;
  if (p.config.AnalyticsSample) {
    json::Value s = json::Value::object();
    for (const auto& [k, r] : *p.config.AnalyticsSample) s[k] = r;
    c["AnalyticsSample"] = std::move(s);
  } else {
    // Null keeps "no rates given" distinct from an empty set of rates, and decode leaves the
    // optional unset for it.
    c["AnalyticsSample"] = nullptr;
  }
  c["ErrorSampleRate"] = p.config.ErrorSampleRate;
  c["PolicyVersion"] = p.config.PolicyVersion;
  c["RegionTier"] = p.config.RegionTier;
  c["Member"] = p.config.Member;
  v["config"] = std::move(c);
  if (p.queue.empty()) {
    v["queue"] = nullptr;
  } else {
    json::Value q = json::Value::array();
    for (const auto& e : p.queue) q.push_back(encodeEvent(e));
    v["queue"] = std::move(q);
  }
  v["sequence"] = p.sequence;
  v["first_connect"] = p.firstConnect;
  v["limit_day"] = p.limitDay;
  v["FailedCount"] = p.failedCount;
  v["OpenCount"] = p.openCount;
  v["last_open"] = encodeTime(p.lastOpen);
  return json::Dump(v);
}

// Absent members keep the defaults of Persisted and unknown ones are ignored, but one wrong type
// rejects the text. On an error the output is partly filled, so load decodes into a local record
// and moves it to disk_ only on success.
base::Error Manager::decode(const std::string& text, Persisted& out) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  const json::Value& v = *parsed;
  if (!v.is_object()) return base::Error::New("reporting.json: not a JSON object");
  if (base::Error e = readString(v, "install_id", out.installID)) return e;
  if (base::Error e = readString(v, "sentry_install_id", out.sentryInstallID)) return e;
  if (base::Error e = readTime(v, "installed_at", out.installedAt)) return e;
  if (auto it = v.find("preferences"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return typeErr("preferences");
    if (base::Error e = readBool(*it, "usage_analytics", out.preferences.usage_analytics)) return e;
    if (base::Error e = readBool(*it, "crash_reports", out.preferences.crash_reports)) return e;
    if (base::Error e = readInt(*it, "consent_version", out.preferences.consent_version)) return e;
    if (base::Error e = readBool(*it, "needs_consent", out.preferences.needs_consent)) return e;
  }
  if (auto it = v.find("config"); it != v.end() && !it->is_null()) {
    const json::Value& c = *it;
    if (!c.is_object()) return typeErr("config");
    if (base::Error e = readBool(c, "Known", out.config.Known)) return e;
    if (base::Error e = readBool(c, "AnalyticsEnabled", out.config.AnalyticsEnabled)) return e;
    if (base::Error e = readBool(c, "CrashEnabled", out.config.CrashEnabled)) return e;
    if (auto s = c.find("AnalyticsSample"); s != c.end() && !s->is_null()) {
      if (!s->is_object()) return typeErr("AnalyticsSample");
      // Collected apart and moved in at the end, so the optional is set only when each rate was a
      // number.
      std::map<std::string, double> rates;
      for (auto r = s->begin(); r != s->end(); ++r) {
        if (!r->is_number()) return typeErr("AnalyticsSample");
        rates[r.key()] = r->get<double>();
      }
      out.config.AnalyticsSample = std::move(rates);
    }
    if (base::Error e = readNumber(c, "ErrorSampleRate", out.config.ErrorSampleRate)) return e;
    if (base::Error e = readInt(c, "PolicyVersion", out.config.PolicyVersion)) return e;
    if (base::Error e = readString(c, "RegionTier", out.config.RegionTier)) return e;
    if (base::Error e = readString(c, "Member", out.config.Member)) return e;
  }
  if (auto it = v.find("queue"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return typeErr("queue");
    for (const auto& ev : *it) {
      if (!ev.is_object()) return typeErr("queue");
      Event e;
      if (base::Error err = readString(ev, "event", e.event)) return err;
      if (auto p = ev.find("properties"); p != ev.end() && !p->is_null()) {
        if (!p->is_object()) return typeErr("properties");
        e.properties = *p;
      }
      if (base::Error err = readTime(ev, "timestamp", e.timestamp)) return err;
      out.queue.push_back(std::move(e));
    }
  }
  if (base::Error e = readUint(v, "sequence", out.sequence)) return e;
  if (base::Error e = readBool(v, "first_connect", out.firstConnect)) return e;
  if (base::Error e = readString(v, "limit_day", out.limitDay)) return e;
  if (base::Error e = readInt(v, "FailedCount", out.failedCount)) return e;
  if (base::Error e = readInt(v, "OpenCount", out.openCount)) return e;
  if (base::Error e = readTime(v, "last_open", out.lastOpen)) return e;
  return {};
}

// Rewrites the whole record, queue included, on each call. The caller must hold mu_ so that the
// text matches one consistent state.
base::Error Manager::persistLocked() {
  return base::WriteFileAtomic(opts_.Directory + "/" + kFileName, encode(disk_));
}

// Both sides have to agree: the remote settings must be known and enabled, and the user must have
// opted in with no consent pending. Closing switches it off too. Track, takeBatch, settleReply and
// the loop all ask this.
bool Manager::analyticsActiveLocked() const {
  const auto& p = disk_.preferences;
  return !closed_ && disk_.config.Known && disk_.config.AnalyticsEnabled && p.usage_analytics && !p.needs_consent;
}

bool Manager::crashActiveLocked() const {
  const auto& p = disk_.preferences;
  return !closed_ && disk_.config.Known && disk_.config.CrashEnabled && p.crash_reports && !p.needs_consent;
}

// Clears the queue on a firm no, but not on an open question. With settings unknown, or usage off
// while consent is still pending, events are kept; with usage off and consent answered, or
// analytics disabled remotely, they go.
void Manager::dropQueueUnlessAllowedLocked() {
  const auto& p = disk_.preferences;
  if (disk_.config.Known && (!disk_.config.AnalyticsEnabled || (!p.usage_analytics && !p.needs_consent))) {
    disk_.queue.clear();
  }
}

// Cancelling stops a request still under way; raising the generation covers one whose reply has
// arrived and is waiting for mu_, which settleReply then ignores.
void Manager::cancelExchangeLocked() {
  generation_++;
  if (activeCancel_) activeCancel_();
}

Preferences Manager::GetPreferences() const {
  std::lock_guard lock(mu_);
  return disk_.preferences;
}
std::string Manager::InstallID() const {
  std::lock_guard lock(mu_);
  return disk_.installID;
}
std::string Manager::SentryInstallID() const {
  std::lock_guard lock(mu_);
  return disk_.sentryInstallID;
}
// Reflects the user's choice alone, so it can be true while the remote settings keep analytics
// off.
bool Manager::UserConsent() const {
  std::lock_guard lock(mu_);
  return disk_.preferences.usage_analytics && !disk_.preferences.needs_consent;
}

State Manager::CurrentState() const {
  State s;
  {
    std::lock_guard lock(mu_);
    s.AnalyticsEnabled = analyticsActiveLocked();
    s.CrashEnabled = crashActiveLocked();
    s.ErrorSampleRate = disk_.config.ErrorSampleRate;
    s.ConsentVersion = disk_.preferences.consent_version;
    s.SentryInstallID = disk_.sentryInstallID;
  }
  // From here on mu_ is released. It isn't recursive, so a callback that asked this manager for
  // anything would otherwise deadlock.
  s.Version = opts_.Version;
  s.Build = opts_.Build;
  s.Channel = "direct";
  s.Environment = EnvironmentFor(opts_.Channel);
  if (opts_.BaseURL) s.BaseURL = opts_.BaseURL();
  if (opts_.APIIndex) s.APIIndex = opts_.APIIndex();
  if (opts_.ConnectionState) s.ConnectionState = opts_.ConnectionState();
  return s;
}

// The listener is stored before its first call, so a change in between isn't missed; it may
// therefore be called from another thread at the same time.
std::function<void()> Manager::SubscribeState(std::function<void(const State&)> listener) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++listenerID_;
    listeners_[id] = listener;
  }
  listener(CurrentState());
  // The returned function holds a plain pointer and must not outlive the manager. A notify that
  // has already copied the listener can still call it once after removal.
  return [this, id] {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  };
}

// Runs the listeners on the caller's thread from a copy of the list, so a listener may subscribe
// or remove itself meanwhile. All of them get the same snapshot.
void Manager::notify() {
  std::vector<std::function<void(const State&)>> copy;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  if (copy.empty()) return;
  const State s = CurrentState();
  for (const auto& l : copy) l(s);
}

void Manager::ApplyConfig(Config cfg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Config& c = disk_.config;
    if (cfg.AnalyticsSample) {
      std::map<std::string, double> kept;
      for (const auto& [k, r] : *cfg.AnalyticsSample) {
        // Drops unusable rates one by one: from 0.5, 2 and NaN only the 0.5 is kept, and the other
        // events fall back to Track's built-in rates.
        if (std::isfinite(r) && r >= 0 && r <= 1) kept[k] = r;
      }
      c.AnalyticsSample = std::move(kept);
    } else {
      c.AnalyticsSample.reset();
    }
    double rate = cfg.ErrorSampleRate;
    c.ErrorSampleRate = (std::isfinite(rate) && rate >= 0 && rate <= 1) ? rate : kDefaultErrorSampleRate;
    // An empty membership means no news and leaves the stored one; the other settings are
    // overwritten as given.
    if (!cfg.Member.empty()) c.Member = cfg.Member;
    c.Known = cfg.Known;
    c.AnalyticsEnabled = cfg.AnalyticsEnabled;
    c.CrashEnabled = cfg.CrashEnabled;
    c.PolicyVersion = cfg.PolicyVersion;
    c.UID = cfg.UID;
    c.RegionTier = cfg.RegionTier;
    // Must follow the assignments above, since it judges the queue by the new Known and
    // AnalyticsEnabled.
    dropQueueUnlessAllowedLocked();
    if (!analyticsActiveLocked()) {
      cancelExchangeLocked();
      // Forgets the back-off, so that sending can start at once when analytics becomes active
      // again.
      retryAfter_ = base::Time();
    }
    (void)persistLocked();
  }
  notify();
}

// Changes the record in place and rolls it back if it can't be saved, so memory and disk agree on
// the user's choice.
base::Error Manager::savePreferencesLocked(bool usage, bool crash, int64_t version, bool needsConsent) {
  const Persisted kept = disk_;
  const base::Time keptRetry = retryAfter_;
  Preferences& p = disk_.preferences;
  p.usage_analytics = usage;
  p.crash_reports = crash;
  p.consent_version = version;
  p.needs_consent = needsConsent;
  if (usage) {
    // Events queued before the answer carry the older consent version. They are restamped, so an
    // app_install queued with 0 leaves with 1 after AcknowledgeConsent.
    for (auto& e : disk_.queue) {
      json::Value props = e.properties;
      props["consent_v"] = version;
      e.properties = std::move(props);
    }
  } else {
    // Usage off discards waiting events even while consent is pending, and stops a batch on its
    // way.
    disk_.queue.clear();
    cancelExchangeLocked();
    retryAfter_ = base::Time();
  }
  if (base::Error e = persistLocked()) {
    // Brings back the queue as well. A cancelled send isn't resumed, but its events are in the
    // queue again for a later flush.
    disk_ = kept;
    retryAfter_ = keptRetry;
    return e;
  }
  return {};
}

// Leaves the pending-consent flag as it is, so opting in alone sends nothing until
// AcknowledgeConsent clears it. Listeners are told even when saving failed, and then see the
// restored values.
base::Error Manager::SetPreferences(bool usageAnalytics, bool crashReports) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    err = savePreferencesLocked(usageAnalytics, crashReports, disk_.preferences.consent_version,
                                disk_.preferences.needs_consent);
  }
  notify();
  return err;
}

// Settles consent with the preferences as they stand. The user's choice has to be set first:
// acknowledging while usage is off clears the queue, and a waiting app_install with it.
base::Error Manager::AcknowledgeConsent() {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    err = savePreferencesLocked(disk_.preferences.usage_analytics, disk_.preferences.crash_reports,
                                kAcknowledgedConsentVersion, false);
  }
  notify();
  return err;
}

void Manager::ClearIdentity() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The batch under way carries the old identity, so it is cancelled; its events stay queued and
  // go out later without those properties.
  cancelExchangeLocked();
  disk_.config.UID.clear();
  disk_.config.Member = "free";
  disk_.config.RegionTier.clear();
  for (auto& e : disk_.queue) {
    e.properties.erase("uid_h");
    e.properties.erase("member");
    e.properties.erase("region_tier");
  }
  (void)persistLocked();
}

void Manager::UpdateMembership(const std::string& member) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // An unrecognised value is stored as empty, which enqueueLocked reports as "free".
  disk_.config.Member = (member == "free" || member == "vip" || member == "trial") ? member : "";
  // Waiting events lose their membership rather than take the new one, since they happened before
  // the change.
  for (auto& e : disk_.queue) e.properties.erase("member");
  (void)persistLocked();
}

void Manager::Open(bool cold) { Track("app_open", json::Value{{"cold", cold}}); }

std::optional<double> Manager::uniform() const { return opts_.uniform ? opts_.uniform() : CryptoUniform(); }

// Runs its checks in a fixed order: schema, activity, daily caps, then sampling. Caps count an
// event before sampling, so one that is sampled out still uses up its share of the day.
void Manager::Track(const std::string& event, const json::Value& properties) {
  if (!KnownEvent(event)) return;
  json::Value props = sanitize(event, properties);
  // These two say nothing without a key, and sanitize may have removed it.
  if ((event == "feature_use" || event == "setting_change") && !props.contains("key")) return;
  std::lock_guard lock(mu_);
  if (!analyticsActiveLocked()) return;
  const base::Time t = now();
  const std::string day = utcDay(t);
  // The counters restart before any cap is checked, so the first event of a new day isn't measured
  // against yesterday's count.
  if (day != disk_.limitDay) {
    disk_.limitDay = day;
    disk_.failedCount = 0;
    disk_.openCount = 0;
  }
  // Both events are made by the manager itself, once per record, so callers can't add more of
  // them.
  if (event == "app_install" || event == "first_connect_success") return;
  if (event == "connect_success" && !disk_.firstConnect) {
    disk_.firstConnect = true;
    // Queued ahead of sampling, so the first success is recorded even when its connect_success is
    // sampled out. props is copied here because it is used again below.
    enqueueLocked("first_connect_success", props);
  }
  if (event == "connect_failed") {
    // Ten failures a day are let through; the eleventh and later ones are ignored.
    if (disk_.failedCount >= 10) return;
    disk_.failedCount++;
  }
  if (event == "app_open") {
    bool cold = false;
    // Reads the caller's original properties, so the flag works whether or not sanitize keeps it.
    if (auto it = properties.find("cold"); properties.is_object() && it != properties.end() && it->is_boolean()) {
      cold = it->get<bool>();
    }
    if (disk_.openCount >= 3) return;
    // A warm open counts only 30 minutes after the last counted one; a cold open skips this gap
    // but not the cap of three. With warm opens at minutes 0, 20 and 35, the second is ignored and
    // the third counts, since the gap runs from minute 0.
    if (!cold && !disk_.lastOpen.IsZero() && t.Sub(disk_.lastOpen) < std::chrono::minutes(30)) return;
    disk_.openCount++;
    disk_.lastOpen = t;
  }
  // Events are kept in full unless listed below: connect_start and network_changed are off and
  // connect_success is kept one time in five.
  double rate = 1;
  if (event == "connect_start" || event == "network_changed") rate = 0;
  if (event == "connect_success") rate = 0.2;
  if (event == "connect_start" || event == "connect_success" || event == "app_open" || event == "network_changed") {
    // Remote rates apply to these four events only; a rate sent for any other name has no effect.
    if (disk_.config.AnalyticsSample) {
      if (auto it = disk_.config.AnalyticsSample->find(event); it != disk_.config.AnalyticsSample->end()) {
        rate = it->second;
      }
    }
  }
  bool keep = false;
  if (rate >= 1) {
    keep = true;
  } else if (rate > 0) {
    auto u = uniform();
    // The number lies in [0, 1), so a rate of 0.2 keeps about a fifth. No number means the event
    // isn't kept.
    keep = u && *u < rate;
  }
  if (keep) {
    if (event == "app_open") {
      // Whole days since the install: 50 hours divided by 24 gives 2, which is then bucketed.
      const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(t.Sub(disk_.installedAt)).count();
      props["d_inst"] = installDaysBucket(hours / 24);
    }
    enqueueLocked(event, std::move(props));
  }
  (void)persistLocked();
}

// Stamps the common properties over whatever the caller passed under the same names, then appends.
// It checks neither consent nor caps, and the caller must persist afterwards.
void Manager::enqueueLocked(const std::string& event, json::Value properties) {
  // Raised before use, so the first event gets 1. The counter is saved with the queue, which keeps
  // numbers unique across restarts.
  disk_.sequence++;
  if (!properties.is_object()) properties = json::Value::object();
  properties["product"] = "tavro";
  properties["platform"] = "linux";
  properties["distinct_id"] = disk_.installID;
  properties["$process_person_profile"] = false;
  properties["q"] = disk_.sequence;
  properties["consent_v"] = disk_.preferences.consent_version;
  properties["channel"] = "direct";
  properties["app_ver"] = opts_.Version;
  properties["build"] = opts_.Build;
  for (const char* k : {"channel", "app_ver", "build"}) {
    // A value that fails the check is left out, and the event is still queued.
    if (!safeValue(properties[k])) properties.erase(k);
  }
  properties["env"] = EnvironmentFor(opts_.Channel);
  const std::string& uid = disk_.config.UID;
  // Exactly 16 lower-case hex characters pass; for anything else uid_h is removed, including one
  // already among the properties.
  bool uidOK = uid.size() == 16 &&
               std::all_of(uid.begin(), uid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (uidOK) properties["uid_h"] = uid;
  else properties.erase("uid_h");
  if (!disk_.config.RegionTier.empty() && safeValue(json::Value(disk_.config.RegionTier))) {
    properties["region_tier"] = disk_.config.RegionTier;
  } else {
    properties.erase("region_tier");
  }
  const std::string& m = disk_.config.Member;
  properties["member"] = (m == "free" || m == "vip" || m == "trial") ? m : "free";
  disk_.queue.push_back(Event{event, std::move(properties), now()});
  if (disk_.queue.size() > kMaxQueue) {
    size_t victim = 0;
    int cls = -1;
    for (size_t i = 0; i < disk_.queue.size(); ++i) {
      int c = dropClass(disk_.queue[i].event);
      // The strict comparison picks the oldest event of the highest drop class: for classes 0, 2,
      // 1, 2 the second event goes. The one just added takes part and may itself be dropped.
      if (c > cls) {
        cls = c;
        victim = i;
      }
    }
    disk_.queue.erase(disk_.queue.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

std::vector<Event> Manager::Queue() const {
  std::lock_guard lock(mu_);
  return disk_.queue;
}

base::Time Manager::RetryAfter() const {
  std::lock_guard lock(mu_);
  return retryAfter_;
}

// Holds flushMu_ through the network calls, so two flushes can't send the same events at once; a
// second caller waits. The state is read anew for each batch, and 250 small events go as 100, 100
// and 50 before an empty take ends the loop.
base::Error Manager::Flush(const base::Context& ctx) {
  std::lock_guard flushLock(flushMu_);
  for (;;) {
    const State state = CurrentState();
    FlushBatch batch = takeBatch(ctx, state);
    if (batch.events.empty()) return batch.err;
    const FlushStep step = sendBatch(state, batch);
    if (!step.more) return step.err;
  }
}

// Copies events and leaves the originals queued until settleReply removes them, so a failed send
// or a crash loses nothing.
Manager::FlushBatch Manager::takeBatch(const base::Context& ctx, const State& state) {
  FlushBatch b;
  std::lock_guard lock(mu_);
  if (!analyticsActiveLocked() || disk_.queue.empty()) return b;
  if (!retryAfter_.IsZero() && now().Before(retryAfter_)) {
    b.err = ErrRetryBackoff;
    return b;
  }
  const size_t n = std::min(disk_.queue.size(), kMaxBatch);
  for (size_t i = 0; i < n; ++i) {
    Event e = disk_.queue[i];
    // Added to the copy alone, so a retry reports the connection as it is at that time.
    e.properties["via_vpn"] = state.ConnectionState == "connected";
    e.properties["api_idx"] = state.APIIndex;
    b.events.push_back(std::move(e));
  }
  // Generation and cancel function are recorded under the same lock as the copy, so a later
  // cancelExchangeLocked is sure to hit this batch.
  b.generation = generation_;
  auto [child, cancel] = base::WithCancel(ctx);
  b.child = std::move(child);
  b.cancel = std::move(cancel);
  activeCancel_ = b.cancel;
  return b;
}

// Works without mu_ while the request runs, so tracking and preference changes aren't held up by
// the network.
Manager::FlushStep Manager::sendBatch(const State& state, FlushBatch& b) {
  // Releases mu_ on return, and has to be called before settleReply, which locks the same mutex.
  auto clearActive = [&] {
    b.cancel();
    std::lock_guard lock(mu_);
    activeCancel_ = nullptr;
  };
  auto endpoint = analyticsEndpoint(state.BaseURL);
  if (!endpoint) {
    clearActive();
    return {false, endpoint.error()};
  }
  // The body: a batch over the size limit is halved until it fits; an
  // event too large on its own is dropped so that the queue still drains.
  size_t n = b.events.size();
  std::string body = encodeBatchBody(b.events, n);
  while (body.size() > kMaxBatchBytes && n > 1) {
    // Halves from the front, 100 to 50 to 25 to 12; events left out are still queued and go with
    // the next batch.
    n /= 2;
    body = encodeBatchBody(b.events, n);
  }
  if (body.size() > kMaxBatchBytes) return dropOversized(b);
  // settleReply removes what it finds in this list, so it must hold just the events that were
  // really sent.
  b.events.resize(n);

  httptransport::HTTPRequest req;
  req.method = "POST";
  req.url = *endpoint;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  // A redirect comes back as a 3xx status, which settleReply treats as a failure.
  req.follow_redirects = false;
  req.max_body = kMaxReplyRead;
  req.timeout = kClientTimeout;
  // Takes the shorter of the client limit and the time left in the flush, with a floor of 1 ms so
  // that a spent deadline doesn't turn into a zero or negative timeout.
  if (auto left = b.child.Remaining()) req.timeout = std::max<base::Duration>(std::min(req.timeout, *left), std::chrono::milliseconds(1));
  auto reply = client_->Do(b.child, req);
  base::Time retryAt;
  if (reply && reply->status == 429) retryAt = parseRetryAfter(reply->headers.Get("Retry-After"), now());
  clearActive();
  return settleReply(b, reply, retryAt);
}

// Reached when even one event exceeds the size limit. Removing it and asking for another batch
// lets the events behind it go out.
Manager::FlushStep Manager::dropOversized(FlushBatch& b) {
  b.cancel();
  std::lock_guard lock(mu_);
  activeCancel_ = nullptr;
  if (b.generation != generation_) return {};
  auto q = sequenceOf(b.events[0]);
  // Looks the event up by its number, because enqueueLocked may have evicted the front of the
  // queue since the copy was made.
  auto it = std::find_if(disk_.queue.begin(), disk_.queue.end(), [&](const Event& e) { return sequenceOf(e) == q; });
  if (it != disk_.queue.end()) disk_.queue.erase(it);
  if (opts_.supportLog) opts_.supportLog("analytics event dropped: " + b.events[0].event + " is too large to send");
  if (base::Error e = persistLocked()) return {false, e};
  return {true, {}};
}

Manager::FlushStep Manager::settleReply(const FlushBatch& b, const base::Result<httptransport::HTTPResponse>& reply,
                                        const base::Time& retryAt) {
  std::lock_guard lock(mu_);
  // A voided batch ends the flush without an error or a back-off. This check comes first because
  // cancelling makes the request fail, which would otherwise count as a network failure.
  if (b.generation != generation_ || !analyticsActiveLocked()) return {};
  if (!reply) {
    retryAfter_ = now().Add(kBackoff);
    return {false, reply.error()};
  }
  const int status = reply->status;
  if (status == 429) {
    retryAfter_ = retryAt;
    return {false, ErrRateLimited};
  }
  // Decides whether events stay: 302, 400 and 503 keep them and wait 30 seconds. 404 and 413 fall
  // through with the 2xx replies and are removed as settled, so the same batch isn't sent over and
  // over.
  if (status >= 500 || (status >= 300 && status != 404 && status != 413)) {
    retryAfter_ = now().Add(kBackoff);
    return {false, base::Errorf("analytics HTTP {}", status)};
  }
  std::set<uint64_t> sent;
  for (const auto& e : b.events) {
    if (auto q = sequenceOf(e)) sent.insert(*q);
  }
  // Matches by number because Track may have added or evicted events during the request.
  std::erase_if(disk_.queue, [&](const Event& e) {
    auto q = sequenceOf(e);
    return q && sent.count(*q);
  });
  if (base::Error e = persistLocked()) return {false, e};
  return {true, {}};
}

// Flush errors are ignored here, as retryAfter_ already carries the wait into the next ticks.
void Manager::runLoop(base::Context stop) {
  while (!stop.Done()) {
    if (opts_.clock->Sleep(stop, kFlushEvery)) return;
    {
      // Nothing to send yet: no deadline is armed, so an idle tick wakes only this thread.
      std::lock_guard lock(mu_);
      // The lock ends with this block, before Flush, which takes mu_ itself.
      if (!analyticsActiveLocked() || disk_.queue.empty()) continue;
      if (!retryAfter_.IsZero() && now().Before(retryAfter_)) continue;
    }
    // Derived from the stop context, so closing ends a flush in progress as well as the sleep.
    auto [ctx, cancel] = base::WithTimeout(stop, kLoopFlushLimit, *opts_.clock);
    base::ScopedCancel done(cancel);
    (void)Flush(ctx);
  }
}

// The last flush comes before closed_ is set, because analytics counts as inactive from then on
// and nothing would be sent.
void Manager::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseFlushLimit, *opts_.clock);
    base::ScopedCancel done(cancel);
    (void)Flush(ctx);
  }
  {
    std::lock_guard lock(mu_);
    // mu_ was free during the flush, so another caller may have finished closing; the second check
    // lets just one of them go on.
    if (closed_) return;
    closed_ = true;
    // No new generation is needed here: with closed_ set, settleReply ignores the reply anyway.
    if (activeCancel_) activeCancel_();
    if (stop_) stop_();
  }
  notify();
  // Joined without mu_, since the loop may need that mutex to finish. A thread can't join itself,
  // hence the comparison.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

}  // namespace tavro::reporting
