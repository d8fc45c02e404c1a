#include "api/base_url_store.h"

#include "base/files.h"
#include "base/strings.h"

namespace tavro::api {

std::string fileBaseURLStore::LoadBaseURL() {
  auto data = base::ReadFile(base::JoinPath(dir_, kBaseURLFileName), 64 * 1024);
  if (!data) return {};
  return std::string(base::TrimSpace(*data));
}

void fileBaseURLStore::SaveBaseURL(const std::string& url) {
  if (base::MakeDirs(dir_, 0700)) return;
  // Every failure is ignored: without the file the next start begins at the first address.
  (void)base::WriteFileAtomic(base::JoinPath(dir_, kBaseURLFileName), std::string(base::TrimSpace(url)) + "\n");
}

std::shared_ptr<BaseURLStore> NewFileBaseURLStore(std::string dataDir) {
  return std::make_shared<fileBaseURLStore>(std::move(dataDir));
}

}  // namespace tavro::api
