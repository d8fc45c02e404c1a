// The stored active API address: the one-line file "api-base-url.txt" in the
// data directory.
#pragma once

#include <memory>
#include <string>

#include "api/client.h"

namespace tavro::api {

inline constexpr const char* kBaseURLFileName = "api-base-url.txt";

class fileBaseURLStore : public BaseURLStore {
 public:
  explicit fileBaseURLStore(std::string dataDir) : dir_(std::move(dataDir)) {}
  // The file's content with white space trimmed; empty when unreadable.
  std::string LoadBaseURL() override;
  // Creates the folder (0700) and, only when that worked, writes the trimmed
  // address and a line break (0600). Failures are ignored.
  void SaveBaseURL(const std::string& url) override;

 private:
  std::string dir_;
};

std::shared_ptr<BaseURLStore> NewFileBaseURLStore(std::string dataDir);

}  // namespace tavro::api
