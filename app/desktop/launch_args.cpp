/*
 * Turns a launch's raw arguments into backend calls, a window request and a page event, with one
 * link loop serving both a first launch and a second one.
 */
#include "launch_args.h"

#include <chrono>
#include <cstdio>

#include "base/strings.h"

namespace tavro::shell {

bool HasArg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

std::string DeepLinkArg(std::string_view arg) {
  std::string trimmed(base::TrimSpace(arg));
  constexpr std::string_view kScheme = "zelmar://";
  if (trimmed.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  return trimmed;
}

bool handleDeepLinkArgs(BridgeBackend& receiver, const std::vector<std::string>& args, bool enabled,
                        base::Clock& clock) {
  if (!enabled) return false;
  bool checkoutReturn = false;
  // Flags need no filtering beforehand: "--autostart" yields an empty link and is skipped.
  for (const auto& arg : args) {
    std::string link = DeepLinkArg(arg);
    if (link.empty()) continue;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2), clock);
    auto result = receiver.Call(ctx, "HandleDeepLink", json::Value::array({link}));
    cancel();
    if (!result) {
      std::fprintf(stderr, "desktop deep link rejected\n");
      continue;
    }
    // Once set, the flag stays set, whatever kind later links turn out to be.
    if (result->is_object() && result->value("kind", std::string()) == "checkout_return") checkoutReturn = true;
  }
  return checkoutReturn;
}

void handleSecondInstanceLaunch(BridgeBackend& receiver, const std::vector<std::string>& args, bool enabled,
                                const std::function<void()>& show,
                                const std::function<void(std::string_view)>& emit, base::Clock& clock) {
  bool checkoutReturn = handleDeepLinkArgs(receiver, args, enabled, clock);
  // An autostart launch skips only the window; its links were already handled, and a checkout
  // return among them is still emitted.
  if (!HasArg(args, kAutostartFlag)) show();
  if (checkoutReturn) emit("checkout:return");
}

}  // namespace tavro::shell
