// Routing state: the pure parts of every routing hand-off (the preferences
// digest, the reasons, the journal form of template identifiers), and the
// routing component's construction over the preferences file, the routing
// manager, the preparer and the daemon (see routing_updates.h).
#include "desktop/routing_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "appconfig/manager.h"
#include "config/preparer.h"
#include "ipc/client.h"
#include "routing/routing.h"
#include "desktop/app.h"
#include "desktop/routing_updates.h"

namespace tavro::desktop {

namespace {

// The digest has 32 bytes, each written as two digits, so the text is 64 characters long.
std::string hexDigest(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(n * 2);
  // Two hex digits and the terminating null.
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Reasons of a failed live update that the interface tells apart.
constexpr std::array<const char*, 10> kKnownReasons = {
    "timeout",          "stale_request",     "stale_session",           "commit_failed",
    "not_connected",    "invalid_deadline",  "candidate_invalid",       "execution_state_unknown",
    "candidate_scope_mismatch", "non_destructive_update_unavailable"};

}  // namespace

std::string routingPreferencesDigest(const routing::RoutingPreferences& prefs) {
  // Passing true fills the defaults without forcing the mode to global, so an empty mode and an
  // explicit global one hash alike. Callers that want the disabled-routing form pass preferences
  // already made effective.
  const auto p = effectiveRoutingPreferences(prefs, true);
  json::Value doc;
  doc["mode"] = p.Mode.Text();
  doc["selectedTemplateId"] = p.SelectedTemplateID;
  if (p.UserRules.empty() && p.UserRulesAbsent) {
    // An absent list is hashed as null and an empty but present one as [], so the two give
    // different digests.
    doc["userRules"] = nullptr;  // no rule list at all
  } else {
    json::Value rules = json::Value::array();
    for (const auto& r : p.UserRules) {
      json::Value o;
      o["type"] = r.Type;
      // Empty members are left out, while type and outboundTag are always written. The digest is
      // compared with the one the daemon reports, so changing these keys or omissions makes
      // unchanged preferences look different.
      if (!r.Domain.empty()) o["domain"] = r.Domain;
      if (!r.IP.empty()) o["ip"] = r.IP;
      if (!r.Port.empty()) o["port"] = r.Port;
      if (!r.Network.empty()) o["network"] = r.Network;
      o["outboundTag"] = r.OutboundTag;
      rules.push_back(std::move(o));
    }
    doc["userRules"] = std::move(rules);
  }
  return hexDigest(doc.dump());
}

// Works on its own copy. With routing off only the mode changes; the template and the user rules
// stay.
routing::RoutingPreferences effectiveRoutingPreferences(routing::RoutingPreferences prefs, bool routingEnabled) {
  if (prefs.Mode.Text().empty() || !routingEnabled) prefs.Mode = routing::Mode::kGlobal;
  if (prefs.SelectedTemplateID.empty()) prefs.SelectedTemplateID = routing::kDefaultTemplateID;
  return prefs;
}

std::string routingReasonForDisplay(const std::string& reason) {
  if (reason.empty()) return "";
  // A listed reason passes through unchanged, such as "timeout"; any unlisted one becomes
  // "update_failed". Empty stays empty and means no failure.
  for (const char* k : kKnownReasons) {
    if (reason == k) return reason;
  }
  return "update_failed";
}

std::string diagnosticTemplateID(const std::string& id) {
  if (id.empty() || id == "bypass-cn" || id == "builtin.smart-routing") return id;
  // Hashing keeps the identifier's text out of the journal, while equal identifiers still give
  // equal tags.
  return "template-" + hexDigest(id).substr(0, 16);
}

void App::constructRoutingUpdates() {
  // The lambdas capture this and look up the members when called, so App must outlive the
  // component, and the stores, the preparer and the daemon client must exist by the first call.
  // Only the configuration and the diagnostics store may be absent.
  routingUpdates_ = std::make_unique<RoutingUpdates>(RoutingUpdatesOptions{
      .clock = clock_,
      .loadPreferences = [this](const base::Context& ctx) { return preferencesStore_->LoadRoutingPreferences(ctx); },
      .savePreferences = [this](const base::Context& ctx,
                                const routing::RoutingPreferences& p) { return preferencesStore_->SaveRoutingPreferences(ctx, p); },
      .resolvePreferences = [this](const base::Context& ctx) { return routingManager_->ResolvePreferences(ctx); },
      .routingEnabled = [this] { return appConfig_ && appConfig_->Current().Flags.RoutingEnabled; },
      .candidate = [this](const base::Context& ctx) { return connectionPreparer_->RoutingCandidate(ctx); },
      .status = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); },
      .update = [this](const base::Context& ctx, const ipc::UpdateRoutingParams& p) { return ipcClient_->UpdateRouting(ctx, p); },
      .wrapError = [](const base::Error& err) { return wrapError(err); },
      .trackEvent = [this](const std::string& event, const json::Value& props) { trackEvent(event, props); },
      .recordDiagnostic =
          [this](const logging::Record& r) {
            // Without a diagnostics store the record is dropped.
            if (diagnosticsStore_) recordDiagnostic(r);
          },
  });
}

// Needs constructRoutingUpdates to have run, as does the save below.
base::Result<RoutingPreferencesOutput> App::GetRoutingPreferences(const base::Context& ctx) {
  return routingUpdates_->Get(ctx);
}

base::Result<RoutingPreferencesOutput> App::SaveRoutingPreferences(const base::Context& ctx,
                                                                   const SaveRoutingPreferencesInput& in) {
  return routingUpdates_->Save(ctx, in);
}

}  // namespace tavro::desktop
