/*
 * Turns a method name and a JSON argument array into a typed call on App, and what App returns
 * back into JSON. A table built on first use maps names to closures: Call finds the closure, which
 * decodes the arguments, stops if one does not fit, and otherwise runs the member function and
 * encodes its result. Parameter types and argument counts are deduced from App's signatures, so
 * changing a signature there changes what the page has to send. Names outside the table go to the
 * fallback, if there is one.
 */
#include "app_backend.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "desktop/app.h"
#include "reporting/manager.h"
#include "desktop/app_error.h"

namespace tavro::shell {
namespace {

using desktop::App;

template <class T>
struct ResultOf : std::false_type {};
template <class T>
struct ResultOf<base::Result<T>> : std::true_type {
  using type = T;
};

// The page's argument i as the method's parameter type T, by the client's
// one JSON codec (strict types: a number never becomes a text, a float never
// an integer).
template <class T>
base::Result<T> decodeArg(std::string_view method, const json::Value& args, size_t i) {
  // Bridge::Handle compares the count beforehand, but Call can be reached without it, so the index
  // is checked before args[i] is read. i counts from zero and the message from one: i = 0 reads
  // "argument 1".
  if (!args.is_array() || args.size() <= i) {
    return base::Fail(BadArgument(fmt::format("{}: argument {} is missing", method, i + 1)));
  }
  T out{};
  if (base::Error e = json::DecodeValue(args[i], out)) {
    return base::Fail(BadArgument(fmt::format("{}: argument {}: {}", method, i + 1, e.Text())));
  }
  return out;
}

// An App failure crosses as its AppError record.
base::Result<json::Value> encodeResult(const base::Error& err) {
  // A method that returns a bare Error has no value to give, so success is encoded as null.
  if (err) return base::Fail(desktop::wrapError(err));
  return json::Value(nullptr);
}
template <class T>
base::Result<json::Value> encodeResult(const base::Result<T>& r) {
  if (!r) return base::Fail(desktop::wrapError(r.error()));
  return json::EncodeValue(*r);
}
// For methods that return a plain record and so cannot report a failure; the constraint leaves
// Error and Result to the overloads above.
template <class T>
  requires(!ResultOf<T>::value && !std::is_same_v<T, base::Error>)
base::Result<json::Value> encodeResult(const T& value) {
  return json::EncodeValue(value);
}

template <class... A, size_t... I, class Fn>
base::Result<json::Value> callDecoded([[maybe_unused]] std::string_view name, [[maybe_unused]] const json::Value& args,
                                      std::index_sequence<I...>, Fn&& fn) {
  // decay drops const and references, so that each Result owns its decoded value. The braces fix
  // the order left to right, and every argument is decoded before the first check.
  std::tuple<base::Result<std::decay_t<A>>...> decoded{decodeArg<std::decay_t<A>>(name, args, I)...};
  // The fold keeps the first failure in argument order: if arguments 2 and 3 are both wrong, bad
  // is set by 2 and the test on bad skips 3. App is not called in that case.
  base::Error bad;
  ((!bad && !std::get<I>(decoded) ? void(bad = std::get<I>(decoded).error()) : void()), ...);
  if (bad) return base::Fail(bad);
  // A void call cannot be passed to encodeResult, so it needs its own branch. The values are moved
  // out of decoded, which lives until the call returns, so reference parameters stay valid during
  // it.
  if constexpr (std::is_void_v<decltype(fn(std::move(*std::get<I>(decoded))...))>) {
    fn(std::move(*std::get<I>(decoded))...);  // a method without a result answers null
    return json::Value();
  } else {
    return encodeResult(fn(std::move(*std::get<I>(decoded))...));
  }
}

// A method that takes the call's context first, then the page's arguments.
template <class R, class... A>
AppBackend::Entry bindMethod(std::string_view name, R (App::*m)(const base::Context&, A...)) {
  // The closure keeps name as a view, so the text must outlive the table; ZELMAR_BIND passes
  // string literals, which do. A member whose first parameter is the context fits both overloads,
  // and this one wins as the more specialised, which keeps the context out of A and out of the
  // count.
  return {[name, m](App& app, const base::Context& ctx, const json::Value& args) {
    return callDecoded<A...>(name, args, std::index_sequence_for<A...>{},
                             [&](auto&&... xs) { return (app.*m)(ctx, std::forward<decltype(xs)>(xs)...); });
  }, static_cast<int>(sizeof...(A))};
}
// A method without a context.
template <class R, class... A>
AppBackend::Entry bindMethod(std::string_view name, R (App::*m)(A...)) {
  return {[name, m](App& app, const base::Context&, const json::Value& args) {
    return callDecoded<A...>(name, args, std::index_sequence_for<A...>{},
                             [&](auto&&... xs) { return (app.*m)(std::forward<decltype(xs)>(xs)...); });
  }, static_cast<int>(sizeof...(A))};
}

// The member's C++ name is also the name the page calls, so renaming it in App renames it for the
// page. bindMethod deduces from a non-const member pointer; an overloaded or const member does not
// bind this way.
#define ZELMAR_BIND(method) {#method, bindMethod(#method, &App::method)}

// The bound methods App answers, one line each. StartTunnel and
// ServiceShutdown are never here: the page must not hand the daemon a tunnel
// description, and the shutdown is the shell's.
const std::map<std::string, AppBackend::Entry, std::less<>>& appBindings() {
  // Initialised once, even when threads race to the first call, and const from then on, so lookups
  // need no lock. std::less<> lets find take a string_view without building a std::string.
  static const std::map<std::string, AppBackend::Entry, std::less<>> table = {
      // Application core.
      ZELMAR_BIND(GetAppInfo),
      ZELMAR_BIND(GetAppConfig),
      ZELMAR_BIND(RefreshAppConfig),
      ZELMAR_BIND(GetConnectionState),
      ZELMAR_BIND(GetCurrentConnection),
      ZELMAR_BIND(GetXrayVersion),
      ZELMAR_BIND(GetDebugInfo),
      ZELMAR_BIND(GetDesktopSettings),
      ZELMAR_BIND(SaveDesktopSettings),
      ZELMAR_BIND(ExportDebugLogs),
      ZELMAR_BIND(RevealDebugLogs),
      ZELMAR_BIND(ClearDebugLogs),
      // Account.
      ZELMAR_BIND(RestoreSession),
      ZELMAR_BIND(EnsureSession),
      ZELMAR_BIND(RegisterGuest),
      ZELMAR_BIND(ContinueAsGuest),
      ZELMAR_BIND(RetrySessionRepair),
      ZELMAR_BIND(GetSessionState),
      ZELMAR_BIND(TakeGuestIdentityNotice),
      ZELMAR_BIND(RequestLoginCode),
      ZELMAR_BIND(ResendLoginCode),
      ZELMAR_BIND(VerifyLoginCode),
      ZELMAR_BIND(Logout),
      ZELMAR_BIND(DeleteAccount),
      ZELMAR_BIND(ChangePassword),
      // Server list and recent servers.
      ZELMAR_BIND(GetGroupedServers),
      ZELMAR_BIND(LoadServers),
      ZELMAR_BIND(LoadServersFrom),
      ZELMAR_BIND(GetCachedServers),
      ZELMAR_BIND(QuickConnectTarget),
      ZELMAR_BIND(SetSelectedNode),
      ZELMAR_BIND(GetRecentServers),
      ZELMAR_BIND(ClearRecentServers),
      ZELMAR_BIND(ConnectRecentServer),
      // Connect request and sequence, routing, connection mode.
      ZELMAR_BIND(ConnectNode),
      ZELMAR_BIND(ReconnectNode),
      ZELMAR_BIND(GetConnectProgress),
      ZELMAR_BIND(GetRoutingPreferences),
      ZELMAR_BIND(SaveRoutingPreferences),
      ZELMAR_BIND(GetConnectionMode),
      ZELMAR_BIND(SetConnectionMode),
      ZELMAR_BIND(RespondAutoSelectPrompt),
      ZELMAR_BIND(ConnectAuto),
      // Traffic and tunnel truth.
      ZELMAR_BIND(GetTrafficState),
      ZELMAR_BIND(GetTrafficStats),
      ZELMAR_BIND(CheckOrphanTunnel),
      ZELMAR_BIND(ConfirmTunnelPath),
      ZELMAR_BIND(ReportNetworkError),
      // Connection runs and the daemon.
      ZELMAR_BIND(RecoverNetworkAccess),
      ZELMAR_BIND(RepairBackgroundService),
      // Stop and disconnect.
      ZELMAR_BIND(StopTunnel),
      ZELMAR_BIND(ReconcileConnection),
      // Launch context and connect on launch.
      ZELMAR_BIND(GetLaunchContext),
      ZELMAR_BIND(PrepareLaunchConnect),
      ZELMAR_BIND(ConnectOnLaunch),
      // Recovery ladder.
      ZELMAR_BIND(RetryLadderNow),
      // Keep connected, recovery switch and stability.
      ZELMAR_BIND(GetRecoveryStatus),
      ZELMAR_BIND(MarkStabilityHintTapped),
      ZELMAR_BIND(SwitchBlockedLine),
      // Connection health reports and network status.
      ZELMAR_BIND(GetNetworkStatus),
      ZELMAR_BIND(ValidateNetworkRecovery),
      ZELMAR_BIND(OpenNetworkLogin),
      ZELMAR_BIND(OpenDateTimeSettings),
      // Reporting preferences and consent.
      ZELMAR_BIND(GetReportingPreferences),
      ZELMAR_BIND(SetReportingPreferences),
      ZELMAR_BIND(AcknowledgeReportingConsent),
      ZELMAR_BIND(TrackFeatureUse),
      // Diagnostics session, feedback, deep links, dedicated nodes, updater.
      ZELMAR_BIND(GetDiagnosticsStatus),
      ZELMAR_BIND(UploadDiagnostics),
      ZELMAR_BIND(RespondDiagnosticsRequest),
      ZELMAR_BIND(SubmitFeedback),
      ZELMAR_BIND(TakeDeepLinks),
      ZELMAR_BIND(HandleDeepLink),
      ZELMAR_BIND(GetDedicatedNodes),
      ZELMAR_BIND(GetDedicatedRegions),
      ZELMAR_BIND(CreateDedicatedNode),
      ZELMAR_BIND(GetDedicatedNode),
      ZELMAR_BIND(ReplaceDedicatedNodeIP),
      ZELMAR_BIND(DeleteDedicatedNode),
      ZELMAR_BIND(StartDirectUpdate),
      ZELMAR_BIND(GetDirectUpdateStatus),
      ZELMAR_BIND(CancelDirectUpdate),
      ZELMAR_BIND(InstallDirectUpdate),
      ZELMAR_BIND(OnForeground),
      // Commerce.
      ZELMAR_BIND(GetUserProfile),
      ZELMAR_BIND(GetCachedUserProfile),
      ZELMAR_BIND(RefreshEntitlements),
      ZELMAR_BIND(AckWelcomeGift),
      ZELMAR_BIND(GetSubscriptionPlans),
      ZELMAR_BIND(RetrySubscriptionPlans),
      ZELMAR_BIND(StartDirectCheckout),
      ZELMAR_BIND(GetCheckoutStatus),
      ZELMAR_BIND(AwaitCheckoutConfirmation),
      ZELMAR_BIND(AwaitCheckoutAttemptConfirmation),
      ZELMAR_BIND(DismissCheckout),
      ZELMAR_BIND(DismissCheckoutAttempt),
      ZELMAR_BIND(CheckCheckoutEntitlements),
      ZELMAR_BIND(OpenCustomerPortal),
      ZELMAR_BIND(StartCryptoCheckout),
      ZELMAR_BIND(RefreshCryptoCheckout),
      ZELMAR_BIND(DismissCryptoCheckout),
      // Engagement.
      ZELMAR_BIND(ReportPaywallEvent),
      ZELMAR_BIND(ReportPaywallDismissed),
      ZELMAR_BIND(GetDevices),
      ZELMAR_BIND(RenameDevice),
      ZELMAR_BIND(RemoveDevice),
      ZELMAR_BIND(GetNotifications),
      ZELMAR_BIND(GetNotification),
      ZELMAR_BIND(MarkNotificationRead),
      ZELMAR_BIND(MarkAllNotificationsRead),
      ZELMAR_BIND(DeleteNotification),
      ZELMAR_BIND(RedeemCode),
      ZELMAR_BIND(GetReferralStatus),
      ZELMAR_BIND(BindReferralCode),
      ZELMAR_BIND(ClaimReferralMilestone),
      ZELMAR_BIND(GetRoutingTemplates),
      ZELMAR_BIND(GetGeoAssetStatus),
      ZELMAR_BIND(UpdateGeoAssets),
  };
  return table;
}

#undef ZELMAR_BIND

}  // namespace

// Neither app nor fallback is owned: both have to outlive this object. bindings_ refers to the
// shared static table, so an instance costs no copy of it.
AppBackend::AppBackend(desktop::App& app, BridgeBackend* fallback)
    : app_(app), fallback_(fallback), bindings_(appBindings()) {}

std::map<std::string, int> AppBackend::BoundByApp() {
  std::map<std::string, int> out;
  for (const auto& [name, entry] : appBindings()) out[name] = entry.args;
  return out;
}

// Looks at the table alone: false does not mean that Call fails, as the fallback may still answer.
bool AppBackend::Binds(std::string_view method) const { return bindings_.find(method) != bindings_.end(); }

base::Result<json::Value> AppBackend::Call(const base::Context& ctx, std::string_view method, const json::Value& args) {
  if (auto it = bindings_.find(method); it != bindings_.end()) return it->second.call(app_, ctx, args);
  if (fallback_) return fallback_->Call(ctx, method, args);
  // This error is not tagged as a bad argument, so the bridge reports it with status 500, not 400.
  return base::Fail(NotImplementedError(method));
}

}  // namespace tavro::shell
