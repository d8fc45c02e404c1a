// The paywall funnel's trigger.
#pragma once

#include <mutex>
#include <string>

namespace tavro::desktop {

struct PaywallState {
  std::mutex mu;  // paywallMu
  std::string trigger;
};

}  // namespace tavro::desktop
