/*
 * Builds small geoip and geosite lists with protobuf, writes their bytes into a temporary folder
 * and compares what Inspect reports with what the case expects. A file must also reach a minimum
 * size to count as ready, so the lists are padded with a member the checks skip; a refusal then
 * comes from the content and not from the size. The expected version is a SHA-256 that the tests
 * compute over the same bytes. Further tests cover how the folder is chosen, how a modification
 * time is written and how ValidateAsset goes by file name.
 */
#include "geoassets/geoassets.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include "base/files.h"
#include "geodata.pb.h"
#include "test_support/temp_dir.h"

namespace tavro::geoassets {
namespace {

using geodata::Domain;
using geodata::GeoIPList;
using geodata::GeoSiteList;

// Pads a serialised list with an unknown length-delimited member (field
// 1000) so that its size is exactly `target` bytes; the checks ignore unknown
// members. A serialised message followed by another member is still one message.
template <class Msg>
std::string sized(const Msg& msg, size_t target) {
  std::string base = msg.SerializeAsString();
  if (base.size() >= target) return base;
  // The tag of field 1000 takes 2 bytes and the length at least 1, so the filler must be a little
  // shorter than the gap; counting k down tries up to 16 lengths. With a gap near 1,000,000 the
  // length takes 3 bytes and k ends at the gap minus 5. A gap under 3 bytes cannot be filled, and
  // the break at k == 0 keeps the unsigned k from wrapping round.
  for (size_t k = target - base.size(); k + 16 > target - base.size(); --k) {
    std::string out = base;
    {
      // The streams get a block of their own because they give back unused buffer space when they
      // are destroyed; a size read before that could include bytes nobody wrote.
      google::protobuf::io::StringOutputStream raw(&out);
      google::protobuf::io::CodedOutputStream coded(&raw);
      coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
          1000, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      coded.WriteVarint32(static_cast<uint32_t>(k));
      coded.WriteString(std::string(k, 'p'));
    }
    if (out.size() == target) return out;
    if (k == 0) break;
  }
  ADD_FAILURE() << "cannot pad to " << target;
  return base;
}

// One country with enough /24 ranges to pass the minimum size.
GeoIPList ipList(int cidrs = 1) {
  GeoIPList list;
  auto* e = list.add_entry();
  e->set_country_code("XX");
  for (int i = 0; i < cidrs; ++i) {
    auto* c = e->add_cidr();
    // The counter runs through the second and third byte: i = 300 gives 10.1.44.0. After 65536
    // ranges the addresses repeat, so the list of 110000 holds duplicates. A range takes at least
    // 10 bytes once serialised, which puts that list above kIPMin without padding.
    const unsigned char ip[4] = {10, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0};
    c->set_ip(std::string(reinterpret_cast<const char*>(ip), 4));
    c->set_prefix(24);
  }
  return list;
}

GeoSiteList siteList() {
  GeoSiteList list;
  auto* e = list.add_entry();
  e->set_country_code("YY");
  auto* d = e->add_domain();
  d->set_type(Domain::ROOT_DOMAIN);
  d->set_value("example.com");
  d = e->add_domain();
  d->set_type(Domain::REGEX);
  d->set_value("^ads[0-9]+\\.example\\.net$");
  return list;
}

// Smallest sizes at which a file may be ready. The cases at exactly this size and one byte below
// it pin the limits, so a changed limit in the checked code has to be changed here too.
constexpr size_t kIPMin = 1000000;
constexpr size_t kSiteMin = 100000;

std::string hexSHA256(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  char out[2 * SHA256_DIGEST_LENGTH + 1];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL; the last one
  // lands in the extra byte of out.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  // A returned error converts to true, hence ASSERT_FALSE. The assertion leaves only this helper,
  // so the calling test runs on after a failed write.
  ASSERT_FALSE(base::WriteFileInPlace(path, bytes, 0644));
}

TEST(GeoInspect, GeoIPContentAndSize) {
  // Adds the range behind the valid one from ipList(), so the refused cases show that a single bad
  // range spoils the whole list.
  auto withCIDR = [](std::string ip, uint32_t prefix) {
    GeoIPList l = ipList();
    auto* c = l.mutable_entry(0)->add_cidr();
    c->set_ip(ip);
    c->set_prefix(prefix);
    return l;
  };
  GeoIPList noCountry = ipList();
  noCountry.mutable_entry(0)->clear_country_code();
  GeoIPList noCIDR = ipList();
  noCIDR.mutable_entry(0)->clear_cidr();

  struct Case {
    const char* name;
    std::string bytes;
    bool ready;
  } cases[] = {
      {"valid at the minimum size", sized(ipList(), kIPMin), true},
      {"valid list one byte short", sized(ipList(), kIPMin - 1), false},
      {"not a list", std::string(kIPMin, '\xff'), false},
      {"no entries", sized(GeoIPList(), kIPMin), false},
      {"entry without country", sized(noCountry, kIPMin), false},
      {"entry without ranges", sized(noCIDR, kIPMin), false},
      {"ipv4 prefix 32", sized(withCIDR(std::string(4, '\1'), 32), kIPMin), true},
      {"ipv4 prefix 33", sized(withCIDR(std::string(4, '\1'), 33), kIPMin), false},
      {"ipv6 prefix 128", sized(withCIDR(std::string(16, '\1'), 128), kIPMin), true},
      {"ipv6 prefix 129", sized(withCIDR(std::string(16, '\1'), 129), kIPMin), false},
      {"address of 5 bytes", sized(withCIDR(std::string(5, '\1'), 8), kIPMin), false},
      {"many real ranges", ipList(110000).SerializeAsString(), true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    writeFile(dir.File("geoip.dat"), c.bytes);
    DirectoryStatus st = Inspect(dir.path());
    ASSERT_EQ(st.Files.size(), 2u);
    const FileStatus& f = st.Files[0];
    EXPECT_EQ(f.Name, "geoip.dat") << c.name;
    EXPECT_EQ(f.Path, dir.File("geoip.dat")) << c.name;
    EXPECT_TRUE(f.Exists) << c.name;
    EXPECT_EQ(f.SizeBytes, static_cast<int64_t>(c.bytes.size())) << c.name;
    EXPECT_FALSE(f.UpdatedAt.empty()) << c.name;
    EXPECT_EQ(f.Ready, c.ready) << c.name;
    // The version is the hash of the whole file, padding included, and stays empty for a file that
    // exists but is not ready.
    EXPECT_EQ(f.Version, c.ready ? hexSHA256(c.bytes) : "") << c.name;
    EXPECT_FALSE(st.Ready) << c.name;  // geosite.dat is missing
    EXPECT_EQ(st.Error, "");
  }
}

TEST(GeoInspect, GeoSiteDomains) {
  // Takes the type as a plain int so that a number the check must refuse, such as 4, can be stored
  // as well.
  auto withDomain = [](int type, std::string value) {
    GeoSiteList l = siteList();
    auto* d = l.mutable_entry(0)->add_domain();
    d->set_type(static_cast<Domain::Type>(type));
    d->set_value(value);
    return l;
  };
  GeoSiteList noDomains = siteList();
  noDomains.mutable_entry(0)->clear_domain();
  // The truncated case still has the minimum size after the cut. It fails because the padding
  // member announces 100 bytes more than are left, so the message no longer parses.
  struct Case {
    const char* name;
    std::string bytes;
    bool ready;
  } cases[] = {
      {"valid", sized(siteList(), kSiteMin), true},
      {"one byte short", sized(siteList(), kSiteMin - 1), false},
      {"full name", sized(withDomain(3, "a.example.org"), kSiteMin), true},
      {"type 4", sized(withDomain(4, "a.example.org"), kSiteMin), false},
      {"invalid expression", sized(withDomain(1, "("), kSiteMin), false},
      {"empty value", sized(withDomain(0, ""), kSiteMin), false},
      {"entry without domains", sized(noDomains, kSiteMin), false},
      {"truncated", sized(siteList(), kSiteMin + 100).substr(0, kSiteMin), false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    writeFile(dir.File("geosite.dat"), c.bytes);
    // Copied, not bound by reference: the DirectoryStatus is a temporary and its Files are gone
    // after this statement.
    const FileStatus f = Inspect(dir.path()).Files[1];
    EXPECT_EQ(f.Name, "geosite.dat");
    EXPECT_TRUE(f.Exists) << c.name;
    EXPECT_EQ(f.Ready, c.ready) << c.name;
    EXPECT_EQ(f.Version.empty(), !c.ready) << c.name;
  }
}

TEST(GeoInspect, MissingFilesAndFolders) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("geoip.dat").c_str(), 0700), 0);  // a folder is no file
  DirectoryStatus st = Inspect(dir.path());
  EXPECT_EQ(st.Directory, dir.path());
  EXPECT_FALSE(st.Ready);
  for (const auto& f : st.Files) {
    EXPECT_FALSE(f.Exists) << f.Name;
    EXPECT_EQ(f.SizeBytes, 0) << f.Name;
    EXPECT_EQ(f.UpdatedAt, "") << f.Name;
    EXPECT_FALSE(f.Ready) << f.Name;
    EXPECT_EQ(f.Version, "") << f.Name;
  }
  // The empty modification time and version are left out of the JSON, while exists, sizeBytes and
  // ready are written even when false or zero.
  EXPECT_EQ(json::EncodeText(st.Files[0]), "{\"name\":\"geoip.dat\",\"path\":\"" + dir.File("geoip.dat") +
                                               "\",\"exists\":false,\"sizeBytes\":0,\"ready\":false}");
}

TEST(GeoInspect, BothReadyAndOneMissing) {
  test::TempDir dir;
  const std::string ip = sized(ipList(), kIPMin);
  const std::string site = sized(siteList(), kSiteMin);
  writeFile(dir.File("geoip.dat"), ip);
  writeFile(dir.File("geosite.dat"), site);
  // Blanks and line breaks around the folder name are cut off before use, and Directory reports
  // the trimmed path.
  DirectoryStatus st = Inspect("  " + dir.path() + "\n");
  EXPECT_EQ(st.Directory, dir.path());
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.Files[0].Version, hexSHA256(ip));
  EXPECT_EQ(st.Files[1].Version, hexSHA256(site));

  ASSERT_EQ(::unlink(dir.File("geosite.dat").c_str()), 0);
  st = Inspect(dir.path());
  EXPECT_FALSE(st.Ready);
  EXPECT_TRUE(st.Files[0].Ready);
  EXPECT_EQ(st.Files[0].Version, hexSHA256(ip));
  EXPECT_FALSE(st.Files[1].Exists);
}

TEST(GeoInspect, BlankFolderMeansTheExecutablesFolder) {
  const std::string exeDir = DirectoryFromExecutable();
  EXPECT_NE(exeDir, ".");
  // Finds the folder by looking for this test's own binary, so the test depends on the binary
  // being named test_geoassets.
  EXPECT_TRUE(base::FileExists(base::JoinPath(exeDir, "test_geoassets")));
  EXPECT_EQ(Inspect("").Directory, exeDir);
  EXPECT_EQ(Inspect(" \t").Directory, exeDir);
}

TEST(GeoInspect, ModificationTimeInLocalZone) {
  // In a POSIX TZ string the sign is reversed: XST-5:30 lies east of UTC, so midnight becomes
  // 05:30+05:30, and YST8 lies 8 hours west, which moves the date back to 31 December. An offset
  // of zero is written as Z.
  struct Case {
    const char* tz;
    int64_t unix;
    const char* want;
  } cases[] = {
      {"UTC0", 1767225600, "2026-01-01T00:00:00Z"},
      {"XST-5:30", 1767225600, "2026-01-01T05:30:00+05:30"},
      {"YST8", 1767225600, "2025-12-31T16:00:00-08:00"},
  };
  const char* old = std::getenv("TZ");
  // Copies the text because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // EXPECT and not ASSERT: an early return would skip restoring TZ below and leave later tests
    // of this process in the wrong zone.
    EXPECT_EQ(FormatLocalSeconds(c.unix), c.want) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(GeoValidate, UnknownFileNameIsInvalid) {
  EXPECT_FALSE(ValidateAsset("other.dat", ipList().SerializeAsString()));
  // This list has a single range and is far below kIPMin, so the minimum size is not part of
  // ValidateAsset.
  EXPECT_TRUE(ValidateAsset("geoip.dat", ipList().SerializeAsString()));
}

}  // namespace
}  // namespace tavro::geoassets
