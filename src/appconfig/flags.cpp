/*
 * Fills the feature switches from the answer's raw map by walking FeatureFlags::JsonFields, so a
 * switch listed there is read without a change here.
 */
#include "appconfig/flags.h"

namespace tavro::appconfig {

FeatureFlags DefaultFeatureFlags() {
  return FeatureFlags{};
}

FeatureFlags ParseFeatureFlags(const std::optional<std::map<std::string, json::Value>>& raw) {
  FeatureFlags flags = DefaultFeatureFlags();
  if (!raw) return flags;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          auto it = raw->find(std::string(f.key));
          if (it == raw->end()) return;
          const json::Value& v = it->second;
          // Null differs from a missing key: FreeTrafficQuotaEnabled defaults to true, and null
          // turns it off.
          if (v.is_null()) {
            flags.*(f.member) = false;
          } else if (v.is_boolean()) {
            flags.*(f.member) = v.get<bool>();
          }
        };
        (one(field), ...);
      },
      FeatureFlags::JsonFields());
  flags.Present = true;
  return flags;
}

}  // namespace tavro::appconfig
