#include "geoassets/geoassets.h"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "geodata.pb.h"

namespace tavro::geoassets {
namespace {

bool validateIPList(const std::string& bytes) {
  tavro::geodata::GeoIPList list;
  if (!list.ParseFromString(bytes)) return false;
  if (list.entry_size() == 0) return false;
  for (const auto& entry : list.entry()) {
    if (entry.country_code().empty() || entry.cidr_size() == 0) return false;
    for (const auto& cidr : entry.cidr()) {
      const size_t len = cidr.ip().size();
      if (len != 4 && len != 16) return false;
      if (cidr.prefix() > len * 8) return false;
    }
  }
  return true;
}

bool validateSiteList(const std::string& bytes) {
  tavro::geodata::GeoSiteList list;
  if (!list.ParseFromString(bytes)) return false;
  if (list.entry_size() == 0) return false;
  for (const auto& entry : list.entry()) {
    if (entry.country_code().empty() || entry.domain_size() == 0) return false;
    for (const auto& domain : entry.domain()) {
      if (domain.value().empty()) return false;
      const int type = static_cast<int>(domain.type());
      if (type < 0 || type > 3) return false;
      if (type == tavro::geodata::Domain::REGEX) {
        RE2 re(domain.value(), RE2::Quiet);
        if (!re.ok()) return false;
      }
    }
  }
  return true;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

FileStatus inspectFile(const std::string& folder, const AssetSpec& asset) {
  FileStatus st;
  st.Name = asset.name;
  st.Path = base::JoinPath(folder, asset.name);
  struct stat info;
  if (::stat(st.Path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    st.Exists = true;
    st.SizeBytes = static_cast<int64_t>(info.st_size);
    st.UpdatedAt = FormatLocalSeconds(static_cast<int64_t>(info.st_mtim.tv_sec));
  }
  if (!st.Exists || st.SizeBytes < asset.minSize) return st;
  // The size bound protects against a file that grew past any plausible list.
  auto bytes = base::ReadFile(st.Path, size_t{1} << 30);
  if (!bytes || !ValidateAsset(asset.name, *bytes)) return st;
  st.Ready = true;
  st.Version = sha256Hex(*bytes);
  return st;
}

}  // namespace

bool ValidateAsset(std::string_view name, const std::string& bytes) {
  if (name == "geoip.dat") return validateIPList(bytes);
  if (name == "geosite.dat") return validateSiteList(bytes);
  return false;
}

std::string FormatLocalSeconds(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  if (!::localtime_r(&t, &local)) return "";
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char zone[48];
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(date) + zone;
}

std::string DirectoryFromExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  std::string dir = base::DirName(path);
  return dir.empty() ? "." : dir;
}

DirectoryStatus Inspect(std::string_view folderArg) {
  std::string folder(base::TrimSpace(folderArg));
  if (folder.empty()) folder = DirectoryFromExecutable();
  DirectoryStatus out;
  out.Directory = folder;
  out.Ready = true;
  for (const auto& asset : kAssets) {
    FileStatus st = inspectFile(folder, asset);
    if (!st.Ready) out.Ready = false;
    out.Files.push_back(std::move(st));
  }
  return out;
}

}  // namespace tavro::geoassets
