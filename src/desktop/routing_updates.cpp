/*
 * Loads and saves the routing preferences and hands the resulting choice to a running connection.
 * Get and Save both end in Output, which asks the daemon for its status again and explains why the
 * choice is not yet in force. ApplyToConnection sends a versioned selection with its digest, and
 * the digest decides whether an update is needed and whether it took effect. Its outcome is kept
 * in last_, which steers later retries and the shown reason. mu_ guards that record, the version
 * counter and the waiting fallback reason, and also makes load and save one step.
 */
#include "desktop/routing_updates.h"

#include <utility>

#include "desktop/engagement/routing_desk.h"
#include "ipc/client.h"

namespace tavro::desktop {

namespace {

// Failures that say nothing against the preferences: the next read retries.
bool passingReason(const std::string& r) {
  // Other reasons, such as "commit_failed", hold until the digest changes.
  return r == "timeout" || r == "not_connected" || r == "stale_session" || r == "execution_state_unknown";
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // For " rules\n" the first kept index is 1 and the last is 5, so 5 characters are copied.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const base::Error ErrPreferencesUnavailable = base::Error::New("routing preferences unavailable");

}  // namespace

RoutingUpdates::RoutingUpdates(RoutingUpdatesOptions opts) : opts_(std::move(opts)) {}

// A missing callback counts as routing off.
bool RoutingUpdates::enabled() const { return opts_.routingEnabled && opts_.routingEnabled(); }

base::Error RoutingUpdates::wrap(const base::Error& err) const { return opts_.wrapError ? opts_.wrapError(err) : err; }

base::Result<RoutingPreferencesOutput> RoutingUpdates::Get(const base::Context& ctx) {
  auto prefs = opts_.loadPreferences ? opts_.loadPreferences(ctx) : base::Fail(ErrPreferencesUnavailable);
  if (!prefs) return base::Fail(wrap(prefs.error()));
  const bool on = enabled();
  // Resolving matters only for rules mode with routing on; otherwise the stored preferences are
  // used as loaded.
  if (on && prefs->Mode == routing::Mode::kRules && opts_.resolvePreferences) {
    prefs = opts_.resolvePreferences(ctx);
    if (!prefs) return base::Fail(wrap(prefs.error()));
  }
  if (opts_.status) {
    if (auto status = opts_.status(ctx)) {
      // Done before Output, so the answer already reflects the retry. A failed status call just
      // skips it, and Output then reports the state itself.
      if (retryDueFor(*status, effectiveRoutingPreferences(*prefs, on))) ApplyToConnection(ctx, *status);
    }
  }
  return Output(ctx, "read", *prefs);
}

// Runs with mu_ held by Save, so it must not call Record, Last, NextVersion or anything else that
// takes mu_.
base::Result<routing::RoutingPreferences> RoutingUpdates::saveLocked(const base::Context& ctx,
                                                                     const SaveRoutingPreferencesInput& in) {
  auto stored = opts_.loadPreferences ? opts_.loadPreferences(ctx) : base::Fail(ErrPreferencesUnavailable);
  if (!stored) return base::Fail(wrap(stored.error()));
  // Filled first so that a blank template in the input never leads to saving an empty identifier.
  if (stored->SelectedTemplateID.empty()) stored->SelectedTemplateID = routing::kDefaultTemplateID;
  routing::RoutingPreferences prefs;
  const std::string tmpl = trimmed(in.SelectedTemplateID);
  prefs.SelectedTemplateID = tmpl.empty() ? stored->SelectedTemplateID : tmpl;
  const auto mode = routing::ModeValue::FromText(trimmed(in.Mode));
  // Checked before the write, so an unknown mode leaves the file as it was.
  if (mode == routing::Mode::kUnknown) return base::Fail(wrap(base::Error::New("invalid routing mode")));
  prefs.Mode = mode;
  // The rules replace the stored list as a whole; nothing is merged.
  prefs.UserRules = routingRulesInput(in.UserRules);
  base::Error saved = opts_.savePreferences ? opts_.savePreferences(ctx, prefs) : ErrPreferencesUnavailable;
  if (saved) return base::Fail(wrap(saved));
  return prefs;
}

base::Result<RoutingPreferencesOutput> RoutingUpdates::Save(const base::Context& ctx,
                                                            const SaveRoutingPreferencesInput& in) {
  // The preferences file has no lock of its own: the load and the save
  // happen under routingMu.
  base::Result<routing::RoutingPreferences> saved = [&] {
    std::lock_guard lock(mu_);
    // The lock ends with this lambda. The update below takes mu_ again through NextVersion and
    // Record.
    return saveLocked(ctx, in);
  }();
  if (!saved) return base::Fail(saved.error());
  routing::RoutingPreferences next = std::move(*saved);
  const bool on = enabled();
  if (on && next.Mode == routing::Mode::kRules && opts_.resolvePreferences) {
    auto resolved = opts_.resolvePreferences(ctx);
    // The file is already written here, so this error does not undo the save.
    if (!resolved) return base::Fail(wrap(resolved.error()));
    next = std::move(*resolved);
  }
  if (opts_.status) {
    // Unlike Get, a save does not ask RetryDue, so saving a choice again sends it again if the
    // daemon still reports another digest. The update returns nothing; its result shows through
    // Output.
    if (auto status = opts_.status(ctx)) ApplyToConnection(ctx, *status);
  }
  if (opts_.trackEvent) {
    opts_.trackEvent("setting_change", json::Value{{"key", "routing_mode"}, {"value", on ? next.Mode.Text() : "global"}});
  }
  return Output(ctx, "selection_changed", next);
}

// Neither resolves the template nor updates the connection, but its Output still takes the waiting
// fallback reason.
void RoutingUpdates::ReportStored(const base::Context& ctx, const std::string& trigger) {
  if (!opts_.loadPreferences) return;
  if (auto prefs = opts_.loadPreferences(ctx)) (void)Output(ctx, trigger, *prefs);
}

// Each call uses up a version, even if the selection is then not sent, so the versions the daemon
// sees can have gaps. Version 7 gives the request "routing-7".
ipc::RoutingSelection RoutingUpdates::Selection(const routing::RoutingPreferences& prefs) {
  ipc::RoutingSelection sel;
  sel.version = NextVersion(prefs.TemplateFallbackReason);
  sel.preferences_digest = routingPreferencesDigest(prefs);
  sel.mode = prefs.Mode.Text();
  sel.template_id = prefs.SelectedTemplateID;
  sel.request_id = "routing-" + std::to_string(sel.version);
  return sel;
}

bool RoutingUpdates::retryDueFor(const ipc::StatusResult& status, const routing::RoutingPreferences& effective) const {
  if (status.status != ipc::Status::kConnected || !status.routing) return false;
  const std::string digest = routingPreferencesDigest(effective);
  // Equal digests mean the daemon already runs this choice; otherwise the last recorded outcome
  // decides.
  if (digest == status.routing->selection.preferences_digest) return false;
  return RetryDue(digest);
}

void RoutingUpdates::ApplyToConnection(const base::Context& ctx, const ipc::StatusResult& status) {
  if (status.status != ipc::Status::kConnected) return;
  std::string session = status.attempt_id;
  // The attempt identifier names the session; the routing snapshot's is used only when it is
  // empty.
  if (session.empty() && status.routing) session = status.routing->session_id;
  if (session.empty() || !opts_.candidate || !opts_.update) return;

  auto candidate = opts_.candidate(ctx);
  if (!candidate) {
    // No digest is known yet, so an empty one is recorded. It differs from any real digest, so the
    // next Get may try again.
    Record("", false, "candidate_invalid");
    return;
  }
  const ipc::RoutingSelection sel = Selection(candidate->Preferences);
  if (status.routing && status.routing->selection.preferences_digest == sel.preferences_digest) return;

  ipc::UpdateRoutingParams p;
  p.session_id = session;
  p.selection = sel;
  try {
    json::Value doc = json::Value::object();
    doc["routing"] = candidate->Config;
    // Sorted keys give the same configuration the same text every time.
    p.config_json = json::Sorted(std::move(doc)).dump();
  } catch (const std::exception&) {
    // Recorded with the digest, and this reason is not a passing one, so reads do not retry until
    // the choice changes.
    Record(sel.preferences_digest, false, "candidate_invalid");
    return;
  }
  // The daemon gets the deadline as an absolute time, while the local timeout below waits equally
  // long.
  p.deadline = base::FormatRFC3339Nano(base::Time::FromSys(opts_.clock->Now()).Add(ipc::Client::kRoutingUpdateWait));

  auto [uctx, cancel] = base::WithTimeout(ctx, ipc::Client::kRoutingUpdateWait, *opts_.clock);
  base::ScopedCancel done(cancel);
  auto reply = opts_.update(uctx, p);
  if (!reply) {
    // Without a reply the update may or may not have been applied. The reason is a passing one, so
    // a later read can retry.
    Record(sel.preferences_digest, false, "execution_state_unknown");
    return;
  }
  // An applied flag alone is not enough: the current snapshot must carry the digest that was sent
  // and belong to the same session, or the update is recorded as failed.
  if (reply->applied && reply->current && reply->current->selection.preferences_digest == sel.preferences_digest &&
      reply->current->session_id == session) {
    Record(sel.preferences_digest, true, "");
    return;
  }
  Record(sel.preferences_digest, false, reply->reason.empty() ? "update_failed" : reply->reason);
}

RoutingPreferencesOutput RoutingUpdates::Output(const base::Context& ctx, const std::string& trigger,
                                                const routing::RoutingPreferences& prefs) {
  RoutingPreferencesOutput out;
  out.RoutingEnabled = enabled();
  const auto effective = effectiveRoutingPreferences(prefs, out.RoutingEnabled);
  out.Mode = effective.Mode.Text();
  out.SelectedTemplateID = effective.SelectedTemplateID;
  out.UserRules = routingRulesOutput(effective.UserRules);
  // Taken even with routing off, which clears a waiting reason although "routing_disabled"
  // replaces it below.
  out.TemplateFallbackReason = TakeFallback(prefs.TemplateFallbackReason);
  // Tests the stored mode, since the effective one is already global: stored rules with routing
  // off give mode global and "routing_disabled".
  if (!out.RoutingEnabled && !prefs.Mode.Text().empty() && prefs.Mode != routing::Mode::kGlobal) {
    out.TemplateFallbackReason = "routing_disabled";
  }
  pendingReason(ctx, effective, out);
  logState(trigger, out);
  return out;
}

// What keeps the choice from the running tunnel, as the daemon tells it.
void RoutingUpdates::pendingReason(const base::Context& ctx, const routing::RoutingPreferences& effective,
                                   RoutingPreferencesOutput& out) const {
  // A missing status callback is treated like a failed status call.
  auto status = opts_.status ? opts_.status(ctx) : base::Fail(base::Error::New("daemon status unavailable"));
  if (!status) {
    out.PendingReason = "execution_state_unknown";
  } else if (status->status == ipc::Status::kConnected && status->routing) {
    out.Applied = status->routing;
    const std::string digest = routingPreferencesDigest(effective);
    if (status->routing->selection.preferences_digest != digest) {
      out.PendingReason = "non_destructive_update_unavailable";
      const RoutingUpdateRecord last = Last();
      // The recorded failure is used only if it concerns this digest; a failure of an earlier
      // choice would explain the wrong thing, so the general reason stays.
      if (last.digest == digest && last.result == "failed" && !last.reason.empty()) {
        out.PendingReason = routingReasonForDisplay(last.reason);
      }
    }
  } else if (status->status == ipc::Status::kConnected) {
    // Connected but without a routing snapshot, so nothing can be compared.
    out.PendingReason = "execution_state_unknown";
  } else if (status->status == ipc::Status::kConnecting) {
    out.PendingReason = "waiting_for_connection";
  }
}

// Fields starting with "selected_" hold the user's choice, while mode, template_id and the rest
// come from the daemon's snapshot and appear only when there is one.
void RoutingUpdates::logState(const std::string& trigger, const RoutingPreferencesOutput& out) const {
  if (!opts_.recordDiagnostic) return;
  json::Value f = json::Value::object();
  f["trigger"] = trigger;
  f["selected_mode"] = out.Mode;
  f["selected_template_id"] = diagnosticTemplateID(out.SelectedTemplateID);
  f["routing_enabled"] = out.RoutingEnabled;
  f["pending_reason"] = out.PendingReason;
  const RoutingUpdateRecord last = Last();
  f["last_update_result"] = last.result;
  f["last_update_reason"] = routingReasonForDisplay(last.reason);
  // Absent until a first update outcome has been recorded.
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
  opts_.recordDiagnostic(r);
}

uint64_t RoutingUpdates::NextVersion(const std::string& fallback) {
  std::lock_guard lock(mu_);
  // An empty reason leaves an earlier one waiting for TakeFallback.
  if (!fallback.empty()) fallback_ = fallback;
  return ++version_;
}

// Only the latest outcome is kept; a success clears the reason.
void RoutingUpdates::Record(const std::string& digest, bool ok, const std::string& reason) {
  std::lock_guard lock(mu_);
  last_.at = base::Time::FromSys(opts_.clock->Now());
  last_.digest = digest;
  last_.result = ok ? "ok" : "failed";
  last_.reason = ok ? "" : reason;
}

bool RoutingUpdates::RetryDue(const std::string& digest) const {
  std::lock_guard lock(mu_);
  // After a "timeout" for digest A, A is due again; after "commit_failed" only a different digest
  // is.
  return digest != last_.digest || passingReason(last_.reason);
}

std::string RoutingUpdates::TakeFallback(const std::string& preferencesFallback) {
  std::lock_guard lock(mu_);
  // The preferences' own reason wins over the waiting one. The waiting one is cleared either way,
  // so it is shown at most once.
  std::string out = preferencesFallback.empty() ? fallback_ : preferencesFallback;
  fallback_.clear();
  return out;
}

RoutingUpdateRecord RoutingUpdates::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tavro::desktop
