/*
 * Packs journal lines and metadata into a ZIP held wholly in memory. BuildDiagnosticArchive merges
 * the journals, passes the metadata through two key lists and the redactor, and calls build with a
 * starting line. If the result passes the limit, it searches by halves for the earliest start that
 * fits, making a whole archive at each try. build lets libzip write both entries and then clears
 * their time fields in the finished bytes.
 */
#include "logging/archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/time.h"
#include "logging/journal.h"
#include "logging/redact.h"

namespace tavro::logging {

const base::Error ErrArchiveMetadataTooLarge = base::Error::New("diagnostic metadata exceeds archive limit");

namespace {

// Only these keys reach meta.json; others in the caller's map are dropped without an error.
const char* const kMetadataKeys[] = {"product",  "platform",         "channel",      "version",
                                     "build",    "os_version",       "device_model", "language",
                                     "timezone", "connection_state", "switches"};

const char* const kSwitchKeys[] = {"kill_switch",
                                   "allow_lan",
                                   "keep_connected",
                                   "auto_select",
                                   "auto_connect",
                                   "start_on_boot",
                                   "start_minimized",
                                   "diagnostics_upload_enabled",
                                   "usage_analytics_enabled",
                                   "crash_reports_enabled"};

base::Error zipError(zip_error_t* err, const char* what) {
  return base::Errorf("diagnostic archive {}: {}", what, zip_error_strerror(err));
}

base::Error archiveError(zip_t* za, const char* what) {
  return zipError(zip_get_error(za), what);
}

// libzip does not copy the data here (the last argument 0 leaves it with the caller), so the
// string must live until zip_close. Once zip_file_add succeeds the archive owns the source; only
// its failure leaves the source to be freed here.
base::Error addEntry(zip_t* za, const char* name, const std::string& data) {
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return archiveError(za, "entry");
  zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return archiveError(za, "entry");
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, 0, 0, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
    return archiveError(za, "entry");
  }
  return {};
}

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The cast comes before the shift because a high half of 0x8000 or more would not fit a signed
// int.
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// libzip keeps entry times as calendar times and cannot write the all-zero
// DOS date, so the time and date fields of every local and central header
// are cleared in the finished bytes (no checksum covers them).
base::Error clearEntryTimes(std::string& b) {
  const base::Error bad = base::Error::New("diagnostic archive: unexpected layout");
  if (b.size() < 22) return bad;
  // The end record is 22 bytes when the archive has no comment, so it is looked for only at the
  // very end.
  const size_t eocd = b.size() - 22;
  if (le32(b, eocd) != 0x06054b50u) return bad;
  const size_t count = le16(b, eocd + 10);
  size_t at = le32(b, eocd + 16);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || le32(b, at) != 0x02014b50u) return bad;
    const size_t local = le32(b, at + 42);
    if (local + 30 > b.size() || le32(b, local) != 0x04034b50u) return bad;
    std::memset(&b[at + 12], 0, 4);
    std::memset(&b[local + 10], 0, 4);
    // A central header is 46 bytes plus name, extra field and comment: "logs.jsonl" with neither
    // of the latter puts the next header 56 bytes on.
    at += 46 + le16(b, at + 28) + le16(b, at + 30) + le16(b, at + 32);
  }
  return {};
}

// The ZIP bytes with the journal lines from position `from` on.
base::Result<std::string> build(const std::vector<diagnosticLine>& lines, size_t from, const std::string& meta) {
  std::string logs;
  for (size_t i = from; i < lines.size(); ++i) {
    logs += lines[i].line;
    logs += '\n';
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    base::Error e = zipError(&err, "buffer");
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    base::Error e = zipError(&err, "open");
    zip_source_free(out);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_error_fini(&err);
  // The archive took over the source when it opened, and zip_close drops that reference. The extra
  // one keeps the buffer alive so that the finished bytes can be read back.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(out, zip_source_free);
  if (auto e = addEntry(za, "logs.jsonl", logs)) {
    zip_discard(za);
    return base::Fail(e);
  }
  if (auto e = addEntry(za, "meta.json", meta)) {
    zip_discard(za);
    return base::Fail(e);
  }
  // A failed close leaves the archive open, so it still has to be discarded.
  if (zip_close(za) != 0) {
    base::Error e = archiveError(za, "write");
    zip_discard(za);
    return base::Fail(e);
  }
  if (zip_source_open(out) != 0) return base::Fail(zipError(zip_source_error(out), "read"));
  std::string bytes;
  char buf[4096];
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) {
      base::Error e = zipError(zip_source_error(out), "read");
      zip_source_close(out);
      return base::Fail(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(out);
  if (auto e = clearEntryTimes(bytes)) return base::Fail(e);
  return bytes;
}

}  // namespace

// A value that is not an object gives an empty map, and a switch that is not a real boolean, such
// as 1 or "true", is left out.
std::map<std::string, bool> diagnosticSwitches(const json::Value& value) {
  std::map<std::string, bool> out;
  if (!value.is_object()) return out;
  for (const char* key : kSwitchKeys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_boolean()) out[key] = it->get<bool>();
  }
  return out;
}

base::Result<std::string> BuildDiagnosticArchive(const std::vector<std::string>& journalPaths,
                                                 const std::map<std::string, json::Value>& metadata, base::Clock& clock,
                                                 size_t limit) {
  const base::Time now = base::Time::FromSys(clock.Now());
  std::vector<diagnosticLine> lines;
  for (const auto& path : journalPaths) {
    auto got = readDiagnosticLines(path, now);
    if (!got) return base::Fail(got.error());
    std::move(got->begin(), got->end(), std::back_inserter(lines));
  }
  // Stable, so lines with equal times keep the order of journalPaths and, within one journal, the
  // file order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const diagnosticLine& a, const diagnosticLine& b) { return a.ts.Before(b.ts); });

  json::Value meta = json::Value::object();
  for (const char* key : kMetadataKeys) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    if (std::string_view(key) == "switches") {
      json::Value sw = json::Value::object();
      for (const auto& [k, v] : diagnosticSwitches(it->second)) sw[k] = v;
      meta[key] = std::move(sw);
    } else {
      meta[key] = it->second;
    }
  }
  std::string encoded;
  try {
    // Invalid UTF-8 is replaced; the default handler would throw on it.
    encoded = meta.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("diagnostic metadata encoding: {}", e.what()));
  }
  auto redactedMeta = RedactJSONLine(encoded);
  if (!redactedMeta) return base::Fail(redactedMeta.error());

  auto first = build(lines, 0, *redactedMeta);
  if (!first) return first;
  if (first->size() <= limit) return first;
  // Finds the smallest start that fits; 0 has just failed, and lines.size() stands for no lines at
  // all. With 10 lines the first try is 5: if it fits the search goes on in 1 to 5, else in 6 to
  // 10.
  size_t lo = 1, hi = lines.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto b = build(lines, mid, *redactedMeta);
    if (!b) return b;
    if (b->size() > limit) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The search can end at lines.size() without having measured it, so the size is checked once
  // more. If even that is too large, the metadata is what does not fit.
  auto last = build(lines, lo, *redactedMeta);
  if (!last) return last;
  if (last->size() <= limit) return last;
  return base::Fail(ErrArchiveMetadataTooLarge);
}

}  // namespace tavro::logging
