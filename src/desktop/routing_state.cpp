// Routing state: every routing hand-off to the daemon carries a selection
// (digest, version, request id); a changed choice is applied to a running
// tunnel with "UpdateRouting", the outcome of the last live update is kept,
// and the routing state is reported to the interface and the journal.
#include "desktop/routing_state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "appconfig/manager.h"
#include "config/preparer.h"
#include "desktop/app.h"
#include "desktop/engagement/routing_desk.h"
#include "desktop/routing_updates.h"

namespace tavro::desktop {

namespace {

std::string hexDigest(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(n * 2);
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Reasons of a failed live update that the interface tells apart.
constexpr std::array<const char*, 10> kKnownReasons = {
    "timeout",          "stale_request",     "stale_session",           "commit_failed",
    "not_connected",    "invalid_deadline",  "candidate_invalid",       "execution_state_unknown",
    "candidate_scope_mismatch", "non_destructive_update_unavailable"};

}  // namespace

std::string routingPreferencesDigest(const routing::RoutingPreferences& prefs) {
  const auto p = effectiveRoutingPreferences(prefs, true);
  json::Value doc;
  doc["mode"] = p.Mode.Text();
  doc["selectedTemplateId"] = p.SelectedTemplateID;
  if (p.UserRules.empty() && p.UserRulesAbsent) {
    doc["userRules"] = nullptr;  // no rule list at all
  } else {
    json::Value rules = json::Value::array();
    for (const auto& r : p.UserRules) {
      json::Value o;
      o["type"] = r.Type;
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

routing::RoutingPreferences effectiveRoutingPreferences(routing::RoutingPreferences prefs, bool routingEnabled) {
  if (prefs.Mode.Text().empty() || !routingEnabled) prefs.Mode = routing::Mode::kGlobal;
  if (prefs.SelectedTemplateID.empty()) prefs.SelectedTemplateID = routing::kDefaultTemplateID;
  return prefs;
}

std::string routingReasonForDisplay(const std::string& reason) {
  if (reason.empty()) return "";
  for (const char* k : kKnownReasons) {
    if (reason == k) return reason;
  }
  return "update_failed";
}

std::string diagnosticTemplateID(const std::string& id) {
  if (id.empty() || id == "bypass-cn" || id == "builtin.smart-routing") return id;
  return "template-" + hexDigest(id).substr(0, 16);
}

bool App::routingEnabledRemotely() { return appConfig_ && appConfig_->Current().Flags.RoutingEnabled; }

ipc::RoutingSelection App::routingSelection(const routing::RoutingPreferences& prefs) {
  ipc::RoutingSelection sel;
  sel.version = routingUpdates_->NextVersion(prefs.TemplateFallbackReason);
  sel.preferences_digest = routingPreferencesDigest(prefs);
  sel.mode = prefs.Mode.Text();
  sel.template_id = prefs.SelectedTemplateID;
  sel.request_id = "routing-" + std::to_string(sel.version);
  return sel;
}

bool App::routingRetryDue(const ipc::StatusResult& status, const routing::RoutingPreferences& effective) {
  if (status.status != ipc::Status::kConnected || !status.routing) return false;
  const std::string digest = routingPreferencesDigest(effective);
  if (digest == status.routing->selection.preferences_digest) return false;
  return routingUpdates_->RetryDue(digest);
}

void App::applyRoutingToConnection(const base::Context& ctx, const ipc::StatusResult& status) {
  if (status.status != ipc::Status::kConnected) return;
  std::string session = status.attempt_id;
  if (session.empty() && status.routing) session = status.routing->session_id;
  if (session.empty()) return;

  auto candidate = connectionPreparer_->RoutingCandidate(ctx);
  if (!candidate) {
    routingUpdates_->Record("", false, "candidate_invalid");
    return;
  }
  const ipc::RoutingSelection sel = routingSelection(candidate->Preferences);
  if (status.routing && status.routing->selection.preferences_digest == sel.preferences_digest) return;

  ipc::UpdateRoutingParams p;
  p.session_id = session;
  p.selection = sel;
  try {
    json::Value doc = json::Value::object();
    doc["routing"] = candidate->Config;
    p.config_json = json::Sorted(std::move(doc)).dump();
  } catch (const std::exception&) {
    routingUpdates_->Record(sel.preferences_digest, false, "candidate_invalid");
    return;
  }
  p.deadline = base::FormatRFC3339Nano(base::Time::FromSys(clock_->Now()).Add(ipc::Client::kRoutingUpdateWait));

  auto [uctx, cancel] = base::WithTimeout(ctx, ipc::Client::kRoutingUpdateWait, *clock_);
  base::ScopedCancel done(cancel);
  auto reply = ipcClient_->UpdateRouting(uctx, p);
  if (!reply) {
    routingUpdates_->Record(sel.preferences_digest, false, "execution_state_unknown");
    return;
  }
  if (reply->applied && reply->current && reply->current->selection.preferences_digest == sel.preferences_digest &&
      reply->current->session_id == session) {
    routingUpdates_->Record(sel.preferences_digest, true, "");
    return;
  }
  routingUpdates_->Record(sel.preferences_digest, false, reply->reason.empty() ? "update_failed" : reply->reason);
}

base::Result<RoutingPreferencesOutput> App::GetRoutingPreferences(const base::Context& ctx) {
  auto prefs = preferencesStore_->LoadRoutingPreferences(ctx);
  if (!prefs) return base::Fail(wrapError(prefs.error()));
  const bool enabled = routingEnabledRemotely();
  if (enabled && prefs->Mode == routing::Mode::kRules) {
    prefs = routingManager_->ResolvePreferences(ctx);
    if (!prefs) return base::Fail(wrapError(prefs.error()));
  }
  if (auto status = ipcClient_->GetStatus(ctx)) {
    if (routingRetryDue(*status, effectiveRoutingPreferences(*prefs, enabled))) applyRoutingToConnection(ctx, *status);
  }
  return routingOutput(ctx, "read", *prefs);
}

base::Result<RoutingPreferencesOutput> App::SaveRoutingPreferences(const base::Context& ctx,
                                                                   const SaveRoutingPreferencesInput& in) {
  // The preferences file has no lock of its own: the load and the save
  // happen under routingMu.
  auto saved = routingUpdates_->WithPreferencesFile([&]() -> base::Result<routing::RoutingPreferences> {
    auto stored = preferencesStore_->LoadRoutingPreferences(ctx);
    if (!stored) return base::Fail(wrapError(stored.error()));
    if (stored->SelectedTemplateID.empty()) stored->SelectedTemplateID = routing::kDefaultTemplateID;
    routing::RoutingPreferences prefs;
    const std::string tmpl = trimmed(in.SelectedTemplateID);
    prefs.SelectedTemplateID = tmpl.empty() ? stored->SelectedTemplateID : tmpl;
    const auto mode = routing::ModeValue::FromText(trimmed(in.Mode));
    if (mode == routing::Mode::kUnknown) return base::Fail(wrapError(base::Error::New("invalid routing mode")));
    prefs.Mode = mode;
    prefs.UserRules = routingRulesInput(in.UserRules);
    if (base::Error e = preferencesStore_->SaveRoutingPreferences(ctx, prefs)) return base::Fail(wrapError(e));
    return prefs;
  });
  if (!saved) return base::Fail(saved.error());
  routing::RoutingPreferences next = std::move(*saved);
  const bool enabled = routingEnabledRemotely();
  if (enabled && next.Mode == routing::Mode::kRules) {
    auto resolved = routingManager_->ResolvePreferences(ctx);
    if (!resolved) return base::Fail(wrapError(resolved.error()));
    next = std::move(*resolved);
  }
  if (auto status = ipcClient_->GetStatus(ctx)) applyRoutingToConnection(ctx, *status);
  trackEvent("setting_change", json::Value{{"key", "routing_mode"}, {"value", enabled ? next.Mode.Text() : "global"}});
  return routingOutput(ctx, "selection_changed", next);
}

RoutingPreferencesOutput App::routingOutput(const base::Context& ctx, const std::string& trigger,
                                            const routing::RoutingPreferences& prefs) {
  RoutingPreferencesOutput out;
  out.RoutingEnabled = routingEnabledRemotely();
  const auto effective = effectiveRoutingPreferences(prefs, out.RoutingEnabled);
  out.Mode = effective.Mode.Text();
  out.SelectedTemplateID = effective.SelectedTemplateID;
  out.UserRules = routingRulesOutput(effective.UserRules);
  out.TemplateFallbackReason = routingUpdates_->TakeFallback(prefs.TemplateFallbackReason);
  if (!out.RoutingEnabled && !prefs.Mode.Text().empty() && prefs.Mode != routing::Mode::kGlobal) {
    out.TemplateFallbackReason = "routing_disabled";
  }

  auto status = ipcClient_->GetStatus(ctx);
  if (!status) {
    out.PendingReason = "execution_state_unknown";
  } else if (status->status == ipc::Status::kConnected && status->routing) {
    out.Applied = status->routing;
    const std::string digest = routingPreferencesDigest(effective);
    if (status->routing->selection.preferences_digest != digest) {
      out.PendingReason = "non_destructive_update_unavailable";
      const RoutingUpdateRecord last = routingUpdates_->Last();
      if (last.digest == digest && last.result == "failed" && !last.reason.empty()) {
        out.PendingReason = routingReasonForDisplay(last.reason);
      }
    }
  } else if (status->status == ipc::Status::kConnected) {
    out.PendingReason = "execution_state_unknown";
  } else if (status->status == ipc::Status::kConnecting) {
    out.PendingReason = "waiting_for_connection";
  }
  logRoutingState(trigger, out);
  return out;
}

void App::logRoutingState(const std::string& trigger, const RoutingPreferencesOutput& out) {
  if (!diagnosticsStore_) return;
  json::Value f = json::Value::object();
  f["trigger"] = trigger;
  f["selected_mode"] = out.Mode;
  f["selected_template_id"] = diagnosticTemplateID(out.SelectedTemplateID);
  f["routing_enabled"] = out.RoutingEnabled;
  f["pending_reason"] = out.PendingReason;
  const RoutingUpdateRecord last = routingUpdates_->Last();
  f["last_update_result"] = last.result;
  f["last_update_reason"] = routingReasonForDisplay(last.reason);
  if (!last.at.IsZero()) f["last_update_at"] = base::FormatRFC3339Nano(last.at);
  if (out.Applied) {
    const auto& a = *out.Applied;
    f["mode"] = a.selection.mode;
    f["template_id"] = diagnosticTemplateID(a.selection.template_id);
    f["rule_count"] = a.rule_count;
    f["default_outbound"] = a.default_outbound;
    f["sniffing"] = a.sniffing;
    f["geo_ready"] = a.geo_ready;
    f["geo_updated_at"] = a.geo_updated_at;
    f["geo_version"] = a.geo_version;
    f["session_id"] = a.session_id;
    f["request_version"] = a.selection.version;
    f["request_id"] = a.selection.request_id;
    f["config_digest"] = a.config_digest;
  }
  logging::Record r;
  r.Level = "info";
  r.Cat = "tunnel";
  r.Event = "routing_state";
  r.Fields = std::move(f);
  recordDiagnostic(r);
}

}  // namespace tavro::desktop
