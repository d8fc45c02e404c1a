// The backend the shell runs while the application core is not wired in:
// GetAppInfo answers from the build's version values, every other bound
// method answers the "not_implemented" error record.
#pragma once

#include "bridge.h"

namespace tavro::shell {

// The AppInfoOutput record of this build.
json::Value AppInfo();

class PlaceholderBackend : public BridgeBackend {
 public:
  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override;
};

}  // namespace tavro::shell
