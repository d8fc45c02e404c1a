// The App's side of the disconnect queue: the queue itself and the replaced
// guest's identities, which only the App knows.
#include "desktop/app.h"
#include "desktop/stores/disconnect_queue.h"

namespace tavro::desktop {

void App::constructDisconnectQueue() {
  DisconnectQueueOptions o;
  o.clock = clock_;
  o.path = paths_.disconnectQueuePath;
  o.send = [this](const base::Context& ctx, const apirecords::DisconnectRequest& report) {
    return connectionService_.ReportDisconnect(ctx, report);
  };
  o.supportLog = [this](const std::string& line) { writeSupportLog(line); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  o.journal = [this](const logging::Record& rec) { recordDiagnostic(rec); };
  disconnectQueue_ = std::make_unique<DisconnectQueue>(std::move(o));
}

namespace {

GuestDisconnectConnection guestIdentity(const ActiveConnection& record) {
  return {record.NodeID, record.ConnectionID, record.RequestID, record.Generation};
}

}  // namespace

void App::markGuestDisconnectsForReplacement() {
  // The pending automatic switch of connection health holds no report on
  // this platform yet; the active connection is the one identity.
  std::vector<GuestDisconnectConnection> identities;
  if (auto current = currentActiveConnection()) identities.push_back(guestIdentity(*current));
  disconnectQueue_->MarkGuestConnections(identities);
}

void App::markGuestDisconnectEvent(const ActiveConnection& record, const std::string& eventID) {
  disconnectQueue_->MarkGuestEvent(guestIdentity(record), eventID);
}

}  // namespace tavro::desktop
