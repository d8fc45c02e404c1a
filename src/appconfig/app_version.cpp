/*
 * Parses version texts into numbers, picks the one policy of an answer that governs this client
 * and turns both into an update decision. ResolveVersionPolicy chooses the policy; Decide takes it
 * with the running version and has decideKind compare the two. No state is kept, and a version
 * text that can't be parsed only drops the comparison that needed it.
 */
#include "appconfig/app_version.h"

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace tavro::appconfig {
namespace {

using base::TrimSpace;

// A whole number with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "3a" and numbers beyond int64_t are refused, not cut short.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// chars is a set, so "+ ()" strips those four characters in any order. The result is a view into
// the caller's text.
std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// An explicit ForceUpdate of false counts as content and can end the search for a policy; a policy
// with only a message or URL is passed over.
bool policyEmpty(const apirecords::AppVersionPolicy& p) {
  return p.LatestVersion.empty() && p.MinSupportedVersion.empty() && !p.ForceUpdate.has_value();
}

std::string decideKind(std::string_view currentText, const apirecords::AppVersionPolicy& policy) {
  // Comes before any parsing, so a forced policy holds even when the running version can't be
  // read.
  if (policy.ForceUpdate.value_or(false)) return kUpdateForced;
  auto current = ParseVersion(currentText);
  if (!current) return kUpdateNone;
  // The minimum is tested before the latest: 1.2.0 with minimum 1.3.0 and latest 1.5.0 is forced,
  // not optional.
  if (auto min = ParseVersion(policy.MinSupportedVersion); min && Compare(*current, *min) < 0) return kUpdateForced;
  if (auto latest = ParseVersion(policy.LatestVersion); latest && Compare(*current, *latest) < 0) {
    return kUpdateOptional;
  }
  return kUpdateNone;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;

  Version v;
  // The build is cut off before the dash, or "1.2.3-beta+5" would lose its 5. For "1.2.3 (117)"
  // the cut falls at the space, rest becomes "117" and s "1.2.3".
  if (size_t cut = s.find_first_of("+ ("); cut != std::string_view::npos) {
    std::string_view rest = TrimSpace(trimChars(s.substr(cut), "+ ()"));
    v.Build = atoi(rest);
    s = s.substr(0, cut);
  }
  // The pre-release tag is dropped, so 1.2.3-beta compares equal to 1.2.3.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);

  std::vector<std::string> parts = base::Split(s, ".");
  if (parts.size() > 4) return std::nullopt;
  int64_t* fields[3] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    auto n = atoi(TrimSpace(parts[i]));
    if (!n || *n < 0) return std::nullopt;
    *fields[i] = *n;
  }
  // A build found by the cut wins over a fourth part. An unreadable fourth part leaves Build unset
  // without refusing the version.
  if (parts.size() == 4 && !v.Build) v.Build = atoi(TrimSpace(parts[3]));
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  // 1.2.3 and 1.2.3 (117) give 0 here, although operator== tells them apart.
  if (a.Build && b.Build && *a.Build != *b.Build) return *a.Build < *b.Build ? -1 : 1;
  return 0;
}

// Tries the most specific source first and takes the first policy with content. The maps are
// looked up by exact text, while the effective policy is matched without regard to case.
apirecords::AppVersionPolicy ResolveVersionPolicy(std::string_view product, std::string_view platform,
                                           const apirecords::AppConfigResponse& resp) {
  if (const auto& eff = resp.EffectiveAppVersion; eff && !policyEmpty(*eff) && !eff->Product.empty() &&
                                                  !eff->Platform.empty() && base::EqualFold(eff->Product, product) &&
                                                  base::EqualFold(eff->Platform, platform)) {
    apirecords::AppVersionPolicy p = *eff;
    if (p.Source.empty()) p.Source = "effective_app_version";
    return p;
  }
  if (auto byProduct = resp.ProductAppVersions.find(std::string(product)); byProduct != resp.ProductAppVersions.end()) {
    if (auto it = byProduct->second.find(std::string(platform));
        it != byProduct->second.end() && !policyEmpty(it->second)) {
      apirecords::AppVersionPolicy p = it->second;
      p.Source = "product_app_versions";
      return p;
    }
  }
  if (auto it = resp.AppVersions.find(std::string(platform));
      it != resp.AppVersions.end() && !policyEmpty(it->second)) {
    apirecords::AppVersionPolicy p = it->second;
    p.Source = "app_versions";
    return p;
  }
  if (resp.AppVersion && !policyEmpty(*resp.AppVersion)) {
    apirecords::AppVersionPolicy p = *resp.AppVersion;
    p.Source = "app_version";
    return p;
  }
  // Last resort, returned even when empty; Decide then answers kUpdateNone.
  apirecords::AppVersionPolicy p;
  p.LatestVersion = resp.LatestAppVersion;
  p.MinSupportedVersion = resp.MinAppVersion;
  p.ForceUpdate = resp.ForceUpdate;
  p.UpdateMessage = resp.UpdateMessage;
  p.UpdateURL = resp.UpdateURL;
  p.Source = "global";
  return p;
}

UpdateDecision Decide(std::string_view currentVersion, const apirecords::AppVersionPolicy& policy) {
  UpdateDecision d;
  d.Kind = decideKind(currentVersion, policy);
  d.CurrentVersion = std::string(currentVersion);
  d.LatestVersion = policy.LatestVersion;
  d.MinSupportedVersion = policy.MinSupportedVersion;
  d.Message = policy.UpdateMessage;
  d.MessageI18n = policy.UpdateMessageI18n;
  d.Source = policy.Source;
  for (const std::string* url : {&policy.UpdateURL, &policy.AppStoreURL}) {
    if (!TrimSpace(*url).empty()) {
      d.URL = std::string(TrimSpace(*url));
      break;
    }
  }
  if (d.Kind != kUpdateNone) d.DirectDownload = policy.DirectDownload;
  return d;
}

}  // namespace tavro::appconfig
