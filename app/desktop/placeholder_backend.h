// The backend the shell runs while the application core is not wired in:
// GetAppInfo answers from the build's version values, deep links are parsed
// and queued for TakeDeepLinks, every other bound method answers the
// "not_implemented" error record.
#pragma once

#include <deque>
#include <mutex>

#include "bridge.h"

namespace tavro::shell {

// The AppInfoOutput record of this build.
json::Value AppInfo();

class PlaceholderBackend : public BridgeBackend {
 public:
  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override;

 private:
  std::mutex mu_;  // leaf lock over the link queue
  std::deque<json::Value> links_;
};

// The link record of a "zelmar://" text: kind "checkout_return" (with its
// result) or "open_home"; null when the text is not such a link.
json::Value ParseDeepLink(std::string_view text);

}  // namespace tavro::shell
