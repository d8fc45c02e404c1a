// Inspection of the routing data files beside the program ("geoip.dat" and
// "geosite.dat") without trusting them: each must exist, be large enough and
// decode into a valid list; a valid file's version is the SHA-256 of its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace tavro::geoassets {

struct AssetSpec {
  const char* name;
  int64_t minSize;
};

// The files, in the order in which they are reported.
inline constexpr AssetSpec kAssets[] = {
    {"geoip.dat", 1000000},
    {"geosite.dat", 100000},
};

struct FileStatus {
  std::string Name;
  std::string Path;
  bool Exists = false;
  int64_t SizeBytes = 0;
  bool Ready = false;
  std::string UpdatedAt;  // RFC 3339, whole seconds, local offset; empty when missing
  std::string Version;    // lower-case hex SHA-256; only when ready

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &FileStatus::Name), json::F("path", &FileStatus::Path),
                           json::F("exists", &FileStatus::Exists), json::F("sizeBytes", &FileStatus::SizeBytes),
                           json::F("ready", &FileStatus::Ready),
                           json::F("updatedAt", &FileStatus::UpdatedAt, json::Omit::kEmpty),
                           json::F("version", &FileStatus::Version, json::Omit::kEmpty));
  }
};

struct DirectoryStatus {
  std::string Directory;
  bool Ready = false;
  std::vector<FileStatus> Files;
  std::string Error;  // always empty from Inspect
};

// The folder holding the running executable, or "." when it cannot be found.
std::string DirectoryFromExecutable();

// Inspects the two files in the folder (the executable's folder when the
// argument is blank). Never fails: every problem shows as a file that does not
// exist or is not ready.
DirectoryStatus Inspect(std::string_view folder);

// Whether the bytes are a valid list for the named file; any other name is invalid.
bool ValidateAsset(std::string_view name, const std::string& bytes);

// RFC 3339 in whole seconds with the local zone's offset ("Z" at offset zero).
std::string FormatLocalSeconds(int64_t unixSeconds);

}  // namespace tavro::geoassets
