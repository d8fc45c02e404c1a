/*
 * Builds diagnostic archives from small journals written to a temporary folder, then takes the
 * resulting bytes apart again. Journal lines are dated relative to a fake clock, so the age window
 * and the merge order come out the same on every run. The bytes are read in two ways: through
 * libzip for names, methods and contents, and by hand at fixed header offsets for fields that must
 * be zero. Further tests cover the filtering of metadata, the dropping of old lines under a size
 * limit, and the inputs that must fail.
 */
#include "logging/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "logging/journal.h"
#include "test_support/temp_dir.h"

namespace tavro::logging {
namespace {

// The method is the zip compression code, compared with ZIP_CM_DEFLATE below.
struct Entry {
  std::string name;
  uint16_t method = 0;
  std::string data;
};

// Reads every entry back with libzip.
std::vector<Entry> readZip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: the source borrows the string's memory, so bytes
  // must outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (!za) {
    // A successful open takes over the source; after a failed one it still belongs to this
    // function and has to be freed here.
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer gets the recorded uncompressed size up front, so the read below must return
    // exactly that many bytes.
    Entry e{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
      zip_fclose(f);
    }
    // Counts extra fields in the central and the local header alike, since the two are stored
    // separately.
    EXPECT_EQ(zip_file_extra_fields_count(za, static_cast<zip_uint64_t>(i), ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0)
        << e.name;
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything and releases the source with it.
  zip_discard(za);
  return out;
}

// Zip numbers are little-endian: bytes 50 4b (hex) give 0x4b50. The casts stop bytes above 0x7f
// from being sign-extended, which would spoil the upper half.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The low half comes first: bytes 50 4b 05 06 give 0x4b50 and 0x0605, together 0x06054b50.
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

// The date, time, extra-field and comment lengths of every header are zero.
void expectBareHeaders(const std::string& b) {
  ASSERT_GE(b.size(), 22u);
  // The end record is 22 bytes long when it has no comment, so it is looked for exactly there. An
  // archive comment would shift it and fail the signature check.
  size_t eocd = b.size() - 22;
  ASSERT_EQ(u32(b, eocd), 0x06054b50u);
  // The end record holds the number of entries at offset 10 and the start of the central directory
  // at offset 16.
  size_t n = u16(b, eocd + 10);
  size_t at = u32(b, eocd + 16);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(u32(b, at), 0x02014b50u);
    EXPECT_EQ(u16(b, at + 12), 0) << "central time";
    EXPECT_EQ(u16(b, at + 14), 0) << "central date";
    EXPECT_EQ(u16(b, at + 30), 0) << "central extra";
    EXPECT_EQ(u16(b, at + 32), 0) << "central comment";
    // Each central header points to its local header, whose time, date and extra length are stored
    // a second time and so are checked as well.
    size_t local = u32(b, at + 42);
    EXPECT_EQ(u32(b, local), 0x04034b50u);
    EXPECT_EQ(u16(b, local + 10), 0) << "local time";
    EXPECT_EQ(u16(b, local + 12), 0) << "local date";
    EXPECT_EQ(u16(b, local + 28), 0) << "local extra";
    // A central header is 46 fixed bytes plus name, extra field and comment. For "logs.jsonl" with
    // nothing extra, the next one starts 56 bytes on.
    at += 46 + u16(b, at + 28) + u16(b, at + 30) + u16(b, at + 32);
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  base::Time now() const { return base::Time::FromSys(clock_.Now()); }
  // The extra text goes in verbatim between two members, so it must be whole JSON members with a
  // trailing comma, or empty. A negative offset dates the line before the clock's present.
  std::string line(int64_t offsetSeconds, const std::string& event, const std::string& extra = "") {
    return R"({"cat":"app","event":")" + event + R"(","level":"info",)" + extra + R"("ts":")" +
           diagnosticTimestamp(now().Add(base::Seconds(offsetSeconds))) + "\"}";
  }
  void write(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_FALSE(base::WriteFileInPlace(dir_.File(name), text));
  }
  // Relies on a newline after every line, the last included.
  std::vector<std::string> events(const std::string& logs) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < logs.size()) {
      size_t nl = logs.find('\n', start);
      out.push_back(nlohmann::json::parse(logs.substr(start, nl - start))["event"].get<std::string>());
      start = nl + 1;
    }
    return out;
  }

  test::TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(ArchiveTest, MergesJournalsInTimeOrderWithBareEntries) {
  // c_old is eight days old and stands after newer lines, so the file is itself out of order and
  // the builder has to sort it as well as merge.
  write("client.jsonl", {line(-30, "c1"), line(-10, "c2"), line(-8 * 86400, "c_old"), line(0, "c_same")});
  write("daemon.jsonl", {line(-20, "d1", R"("fields":{"token":"x"},)"), line(0, "d_same"), line(120, "d_future")});
  std::map<std::string, json::Value> meta = {{"product", "zelmar"}, {"version", "1.1.7"}};
  // The missing journal in the middle of the list is passed over and is not an error.
  auto zip = BuildDiagnosticArchive({dir_.File("client.jsonl"), dir_.File("missing.jsonl"), dir_.File("daemon.jsonl")},
                                    meta, clock_);
  ASSERT_TRUE(zip) << zip.error().Text();
  auto entries = readZip(*zip);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "logs.jsonl");
  EXPECT_EQ(entries[1].name, "meta.json");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);
  expectBareHeaders(*zip);
  // By offset: c1 at -30, d1 at -20, c2 at -10. The two lines at 0 keep the order of their
  // journals. The line eight days old and the one 120 s ahead are left out.
  EXPECT_EQ(events(entries[0].data), (std::vector<std::string>{"c1", "d1", "c2", "c_same", "d_same"}));
  // d1 itself is kept; it is the token field inside it that must be gone.
  EXPECT_EQ(entries[0].data.find("token"), std::string::npos);
  EXPECT_EQ(entries[1].data, R"({"product":"zelmar","version":"1.1.7"})");
}

TEST_F(ArchiveTest, MetadataIsFilteredAndRedacted) {
  std::map<std::string, json::Value> meta = {
      {"channel", "dev"},
      {"device_model", "laptop of frank@example.com"},
      {"home_dir", "/home/frank"},
      {"user_email", "frank@example.com"},
      {"switches", json::Value{{"kill_switch", true}, {"turbo", true}, {"allow_lan", "yes"}}},
  };
  auto zip = BuildDiagnosticArchive({}, meta, clock_);
  ASSERT_TRUE(zip);
  auto entries = readZip(*zip);
  ASSERT_EQ(entries.size(), 2u);
  // Without journals the log entry is still there, only empty, so a reader can count on two
  // entries.
  EXPECT_EQ(entries[0].data, "");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  // The home folder and mail address members are gone, and the address inside the device model has
  // become a short tag. Of the switches, "turbo" is not a known name and "allow_lan" is not a
  // boolean, so one remains.
  EXPECT_EQ(entries[1].data, R"({"channel":"dev","device_model":"laptop of email:)" + std::string("36a9b382f8c0") +
                                 R"(","switches":{"kill_switch":true}})");
}

TEST(DiagnosticSwitches, OnlyKnownBooleanSwitches) {
  EXPECT_EQ(diagnosticSwitches(json::Value{{"auto_connect", false}, {"crash_reports_enabled", true}}),
            (std::map<std::string, bool>{{"auto_connect", false}, {"crash_reports_enabled", true}}));
  // A number is not taken for a boolean, and an unknown name is dropped even when its value is
  // one.
  EXPECT_EQ(diagnosticSwitches(json::Value{{"allow_lan", 1}, {"x", true}}), (std::map<std::string, bool>{}));
  // Input that is not an object gives an empty map and no error.
  EXPECT_TRUE(diagnosticSwitches(json::Value::array({true})).empty());
  EXPECT_TRUE(diagnosticSwitches(json::Value("kill_switch")).empty());
}

TEST_F(ArchiveTest, OversizeArchiveDropsTheOldestLines) {
  // Incompressible fields so that every line adds to the archive size.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  const int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    std::string noise;
    for (int k = 0; k < 64; ++k) noise += "0123456789abcdef"[rng() % 16];
    // Offsets run from -1000 to -801 s, so the lines have distinct times in rising order and all
    // lie in the past.
    lines.push_back(line(-1000 + i, "e" + std::to_string(i), R"("fields":{"n":")" + noise + R"("},)"));
  }
  write("j.jsonl", lines);
  std::map<std::string, json::Value> meta = {{"product", "zelmar"}};
  auto full = BuildDiagnosticArchive({dir_.File("j.jsonl")}, meta, clock_);
  ASSERT_TRUE(full);
  // One byte less than the full archive is enough to force lines out.
  const size_t limit = full->size() - 1;
  auto cut = BuildDiagnosticArchive({dir_.File("j.jsonl")}, meta, clock_, limit);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_LE(cut->size(), limit);
  auto got = events(readZip(*cut)[0].data);
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), static_cast<size_t>(kLines));
  // The newest lines remain, in order, and only as many were dropped as needed.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "e" + std::to_string(kLines - got.size() + i));
  // At least 1, because got was just shown to be shorter than the input.
  size_t dropped = kLines - got.size();
  // Starts one line earlier than the cut archive did: with 3 dropped it begins at index 2 and
  // holds 198 lines.
  write("fewer.jsonl", std::vector<std::string>(lines.begin() + static_cast<long>(dropped) - 1, lines.end()));
  auto oneMore = BuildDiagnosticArchive({dir_.File("fewer.jsonl")}, meta, clock_, SIZE_MAX);
  ASSERT_TRUE(oneMore);
  // With that one line back the archive is over the limit, so no line was dropped without need.
  // The metadata must be the same in both builds for the sizes to compare.
  EXPECT_GT(oneMore->size(), limit);
}

TEST_F(ArchiveTest, Failures) {
  // There are no log lines to drop, and metadata is not cut to fit, so 100 bytes can't be met.
  auto tooSmall = BuildDiagnosticArchive({}, {{"product", "zelmar"}}, clock_, 100);
  ASSERT_FALSE(tooSmall);
  EXPECT_TRUE(base::Is(tooSmall.error(), ErrArchiveMetadataTooLarge));
  EXPECT_EQ(tooSmall.error().Text(), "diagnostic metadata exceeds archive limit");

  // A journal that exists but cannot be read (a folder here) fails the build.
  auto unreadable = BuildDiagnosticArchive({dir_.path()}, {}, clock_);
  EXPECT_FALSE(unreadable);
}

}  // namespace
}  // namespace tavro::logging
