// The connection mode's wiring: the selection component over the connection
// runs' memory, the remote configuration, the server list, the recovery
// ladder and the connect progress, and the activity posts that report the
// auto-select prompt and the automatic runs.
#include <chrono>
#include <string>

#include "appconfig/manager.h"
#include "auth/device_id.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/connect/progress_board.h"
#include "desktop/servers/server_list.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

constexpr auto kActivityDeadline = std::chrono::seconds(3);

}  // namespace

void App::constructConnectionSelection() {
  selection_ = std::make_unique<ConnectionSelection>(ConnectionSelectionOptions{
      .clock = clock_,
      .dataDir = paths_.dataDir,
      .withManualChoice = [this](const std::function<void(ManualChoice&)>& fn) { runs_->WithManualChoice(fn); },
      .autoSelectEnabled = [this] { return appConfig_ && appConfig_->Current().Flags.AutoSelectEnabled; },
      .published = [this] { return servers_->Published(); },
      .ladderRunActive = [this] { return ladderRunActive(); },
      .showPrompt = [this](bool shown) { setProgress([shown](ConnectProgress& p) { p.PromptAutoSelect = shown; }); },
      .activity = [this](const std::string& event, const std::string& trigger, const std::string& result,
                         const std::string& variant) { autoActivity(event, trigger, result, variant); },
      .background = [this](std::function<void()> task) {
        background_.Go([task = std::move(task)](const base::Context&) { task(); });
      },
      .connectAuto = [this](const base::Context& ctx, const std::string& trigger) -> base::Result<json::Value> {
        if (connectAuto_) return connectAuto_(ctx, trigger);
        auto run = ConnectAuto(ctx, trigger);
        if (!run) return base::Fail(run.error());
        return json::EncodeValue(*run);
      },
      .trackEvent = [this](const std::string& event, const json::Value& props) { trackEvent(event, props); },
  });
}

ConnectionModeOutput App::GetConnectionMode(const base::Context&) { return selection_->Get(); }

base::Error App::SetConnectionMode(const base::Context&, const std::string& mode, const std::string& nodeID) {
  return selection_->Set(mode, nodeID);
}

base::Result<json::Value> App::RespondAutoSelectPrompt(const base::Context& ctx, bool accept) {
  return selection_->RespondPrompt(ctx, accept);
}

void App::autoActivity(const std::string& event, const std::string& trigger, const std::string& result,
                       const std::string& variant) {
  auto [ctx, cancel] = base::WithTimeout(background_.context(), kActivityDeadline, *clock_);
  // Keys in sorted order, every value a string.
  json::Value body = json::Value::object();
  body["event"] = event;
  body["event_id"] = ids::NewUUID();
  body["result"] = result;
  body["trigger"] = trigger;
  body["variant"] = variant;
  std::string deviceID;
  if (deviceIDs_) {
    if (auto id = deviceIDs_->DeviceID()) deviceID = *id;
  }
  api::Endpoint ep;
  ep.Path = "/client/activity";
  ep.RequiresAuth = true;
  ep.Headers = {{"X-Client-Channel", "direct"},
                {"X-Client-Product", identity_.Product},
                {"X-Client-Platform", identity_.Platform},
                {"X-Client-Version", identity_.AppVersion},
                {"X-Device-ID", deviceID}};
  base::Error err = apiClient_->Do(ctx, ep, api::kPOST, body, nullptr);
  if (err && base::Is(err, api::ErrControlPlaneConnectionClosed) && !ctx.Done()) {
    (void)apiClient_->Do(ctx, ep, api::kPOST, body, nullptr);
  }
  cancel();
}

}  // namespace tavro::desktop
