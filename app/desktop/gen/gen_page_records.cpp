// Writes the page's TypeScript view of the records the App's bound methods
// answer: one interface per record, built from the record's JSON field table
// at compile time, and MethodResults, the record each bound method answers.
// The output is checked in as frontend/src/generated/records.ts (the page is
// built before this tree); a test fails while the checked-in file is stale.
//
// usage: gen_page_records BOUND_METHODS_LIST OUT
// Refuses a list naming a method this program does not know, and a known
// method the list no longer names, so the two stay in step.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/app.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "reporting/manager.h"

namespace {

using tavro::desktop::App;
namespace json = tavro::json;
namespace base = tavro::base;

// The bound methods whose results the page reads, in the list's order.
#define ZELMAR_PAGE_METHODS \
  M(RestoreSession) \
  M(EnsureSession) \
  M(ContinueAsGuest) \
  M(RetrySessionRepair) \
  M(GetSessionState) \
  M(TakeGuestIdentityNotice) \
  M(Logout) \
  M(DeleteAccount) \
  M(RequestLoginCode) \
  M(ResendLoginCode) \
  M(VerifyLoginCode) \
  M(ChangePassword) \
  M(GetUserProfile) \
  M(GetCachedUserProfile) \
  M(RefreshEntitlements) \
  M(GetDevices) \
  M(RenameDevice) \
  M(RemoveDevice) \
  M(GetGroupedServers) \
  M(GetCachedServers) \
  M(LoadServersFrom) \
  M(GetRecentServers) \
  M(ClearRecentServers) \
  M(ConnectRecentServer) \
  M(GetConnectionMode) \
  M(SetConnectionMode) \
  M(ConnectNode) \
  M(ConnectAuto) \
  M(RespondAutoSelectPrompt) \
  M(StopTunnel) \
  M(RecoverNetworkAccess) \
  M(ReconcileConnection) \
  M(GetConnectionState) \
  M(GetCurrentConnection) \
  M(GetConnectProgress) \
  M(GetTrafficStats) \
  M(GetTrafficState) \
  M(RepairBackgroundService) \
  M(CheckOrphanTunnel) \
  M(ConfirmTunnelPath) \
  M(ReportNetworkError) \
  M(GetLaunchContext) \
  M(ConnectOnLaunch) \
  M(PrepareLaunchConnect) \
  M(GetRoutingPreferences) \
  M(SaveRoutingPreferences) \
  M(GetDedicatedNodes) \
  M(GetDedicatedRegions) \
  M(CreateDedicatedNode) \
  M(GetDedicatedNode) \
  M(ReplaceDedicatedNodeIP) \
  M(DeleteDedicatedNode) \
  M(GetRecoveryStatus) \
  M(MarkStabilityHintTapped) \
  M(SwitchBlockedLine) \
  M(RetryLadderNow) \
  M(GetNetworkStatus) \
  M(ValidateNetworkRecovery) \
  M(OpenNetworkLogin) \
  M(OpenDateTimeSettings) \
  M(GetSubscriptionPlans) \
  M(RetrySubscriptionPlans) \
  M(StartDirectCheckout) \
  M(GetCheckoutStatus) \
  M(AwaitCheckoutConfirmation) \
  M(AwaitCheckoutAttemptConfirmation) \
  M(DismissCheckout) \
  M(DismissCheckoutAttempt) \
  M(CheckCheckoutEntitlements) \
  M(OpenCustomerPortal) \
  M(RefreshCryptoCheckout) \
  M(StartCryptoCheckout) \
  M(DismissCryptoCheckout) \
  M(AckWelcomeGift) \
  M(ReportPaywallEvent) \
  M(ReportPaywallDismissed) \
  M(GetNotifications) \
  M(GetNotification) \
  M(MarkNotificationRead) \
  M(DeleteNotification) \
  M(MarkAllNotificationsRead) \
  M(RedeemCode) \
  M(BindReferralCode) \
  M(GetReferralStatus) \
  M(ClaimReferralMilestone) \
  M(GetRoutingTemplates) \
  M(GetGeoAssetStatus) \
  M(UpdateGeoAssets) \
  M(GetAppInfo) \
  M(GetAppConfig) \
  M(RefreshAppConfig) \
  M(OnForeground) \
  M(GetDesktopSettings) \
  M(SaveDesktopSettings) \
  M(GetDebugInfo) \
  M(ExportDebugLogs) \
  M(RevealDebugLogs) \
  M(ClearDebugLogs) \
  M(TakeDeepLinks) \
  M(HandleDeepLink) \
  M(StartDirectUpdate) \
  M(GetDirectUpdateStatus) \
  M(CancelDirectUpdate) \
  M(InstallDirectUpdate) \
  M(GetReportingPreferences) \
  M(SetReportingPreferences) \
  M(AcknowledgeReportingConsent) \
  M(TrackFeatureUse) \
  M(GetDiagnosticsStatus) \
  M(UploadDiagnostics) \
  M(RespondDiagnosticsRequest) \
  M(SubmitFeedback) \
  M(GetXrayVersion) \
  M(LoadServers) \
  M(RegisterGuest) \
  M(QuickConnectTarget) \
  M(ReconnectNode) \
  M(SetSelectedNode) \


// The fully qualified name of T as the compiler spells it.
template <class T>
constexpr std::string_view QualifiedName() {
  std::string_view p = __PRETTY_FUNCTION__;
  constexpr std::string_view kStart = "T = ";
  auto b = p.find(kStart);
  if (b == std::string_view::npos) return {};
  b += kStart.size();
  auto e = p.find_first_of(";]", b);
  return p.substr(b, e - b);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOpenEnum : std::false_type {};
template <class E>
struct IsOpenEnum<base::OpenEnum<E>> : std::true_type {};
template <class T>
struct ResultOf {
  using type = T;
};
template <class T>
struct ResultOf<base::Result<T>> {
  using type = T;
};

template <class T>
constexpr bool kDependentFalse = false;

bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) {
      return false;
    }
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A union or function type needs parentheses before [].
std::string arrayOf(const std::string& t) {
  if (t.find_first_of("| ") != std::string::npos) return "(" + t + ")[]";
  return t + "[]";
}

class Emitter {
 public:
  // The TypeScript type of a value of C++ type T as the client's JSON codec
  // writes it, declaring the named records and sets it reaches.
  template <class T>
  std::string Type() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<U>) {
      return "number";
    } else if constexpr (std::is_same_v<U, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<U, json::Value>) {
      return "unknown";
    } else if constexpr (std::is_same_v<U, base::Time>) {
      return "string";  // RFC 3339 with nanoseconds
    } else if constexpr (IsOpenEnum<U>::value) {
      return "string";  // a peer may send a text the table lacks
    } else if constexpr (base::WireEnum<U>) {
      return declareSet<U>();
    } else if constexpr (IsOptional<U>::value) {
      std::string inner = Type<typename U::value_type>();
      return inner == "unknown" ? inner : inner + " | null";
    } else if constexpr (IsVector<U>::value) {
      return arrayOf(Type<typename U::value_type>());
    } else if constexpr (IsStringMap<U>::value) {
      return "Record<string, " + Type<typename U::mapped_type>() + ">";
    } else if constexpr (json::HasCustomCodec<U>) {
      return "unknown";  // written by its own code, not by a field table
    } else if constexpr (json::HasFieldTable<U>) {
      return declareRecord<U>();
    } else {
      static_assert(kDependentFalse<U>, "no JSON form known for this type");
      return {};
    }
  }

  // The result the page receives from a method of type Fn.
  template <class R>
  std::string Result() {
    if constexpr (std::is_void_v<R> || std::is_same_v<R, base::Error>) {
      return "null";
    } else {
      return Type<std::remove_cvref_t<typename ResultOf<std::remove_cvref_t<R>>::type>>();
    }
  }

  void Write(std::ostream& out) const {
    for (const auto& [name, text] : decls_) out << text << "\n";
  }

  bool Collided(std::ostream& err) const {
    bool bad = false;
    for (const auto& [name, owners] : owners_) {
      if (owners.size() > 1) {
        err << "two types are both named " << name << ":";
        for (const auto& o : owners) err << " " << o;
        err << "\n";
        bad = true;
      }
    }
    return bad;
  }

 private:
  template <class T>
  std::string nameOf() {
    std::string q(QualifiedName<T>());
    auto cut = q.rfind("::");
    std::string name = cut == std::string::npos ? q : q.substr(cut + 2);
    owners_[name].insert(q);
    return name;
  }

  template <class E>
  std::string declareSet() {
    std::string name = nameOf<E>();
    if (decls_.count(name)) return name;
    std::string text = "export type " + name + " =";
    bool first = true;
    for (const auto& n : WireNames(E{})) {
      text += first ? " " : " | ";
      text += quoted(n.text);
      first = false;
    }
    // A member outside the table (kUnknown) is written as an empty text.
    if constexpr (requires { E::kUnknown; }) {
      if (base::ToWire(E::kUnknown).empty() && !base::FromWire<E>("")) {
        text += first ? " ''" : " | ''";
        first = false;
      }
    }
    if (first) text += " never";
    decls_[name] = text + ";\n";
    return name;
  }

  template <class S>
  std::string declareRecord() {
    std::string name = nameOf<S>();
    if (decls_.count(name)) return name;
    decls_[name] = {};  // a record that holds itself refers to its own name
    std::string text = "export interface " + name + " {\n";
    std::apply([&](const auto&... f) { (field(text, f), ...); }, S::JsonFields());
    decls_[name] = text + "}\n";
    return name;
  }

  template <class S, class M>
  void field(std::string& text, const json::Field<S, M>& f) {
    using U = std::remove_cv_t<M>;
    // A key the codec may leave out: an empty value under kEmpty (a record
    // or a time is never empty), and also a zero time under kZero.
    constexpr bool canBeEmpty = !json::HasFieldTable<U> && !json::HasCustomCodec<U> && !std::is_same_v<U, base::Time>;
    bool optional = IsOptional<U>::value || (f.omit == json::Omit::kEmpty && canBeEmpty) ||
                    (f.omit == json::Omit::kZero && (canBeEmpty || std::is_same_v<U, base::Time>));
    std::string key = isIdentifier(f.key) ? std::string(f.key) : quoted(f.key);
    text += "  " + key + (optional ? "?: " : ": ") + Type<U>() + ";\n";
  }

  std::map<std::string, std::string> decls_;
  std::map<std::string, std::set<std::string>> owners_;
};

template <class Fn>
struct MethodType;
template <class R, class... A>
struct MethodType<R (App::*)(A...)> {
  using result = R;
};
template <class R, class... A>
struct MethodType<R (App::*)(A...) const> {
  using result = R;
};
template <class R, class... A>
struct MethodType<R (App::*)(A...) noexcept> {
  using result = R;
};
template <class R, class... A>
struct MethodType<R (App::*)(A...) const noexcept> {
  using result = R;
};

std::set<std::string> readList(const char* path, bool& ok) {
  std::set<std::string> names;
  std::ifstream in(path);
  if (!in) {
    std::cerr << path << ": cannot read\n";
    ok = false;
    return names;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string name;
    if (words >> name) names.insert(name);
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_page_records BOUND_METHODS_LIST OUT\n";
    return 2;
  }
  bool ok = true;
  std::set<std::string> listed = readList(argv[1], ok);
  if (!ok) return 1;

  Emitter emit;
  std::vector<std::pair<std::string, std::string>> results;
#define M(name) results.emplace_back(#name, emit.Result<MethodType<decltype(&App::name)>::result>());
  ZELMAR_PAGE_METHODS
#undef M

  std::set<std::string> known;
  for (const auto& [name, type] : results) known.insert(name);
  for (const auto& name : listed) {
    if (!known.count(name)) {
      std::cerr << name << ": listed as bound but not known to gen_page_records\n";
      ok = false;
    }
  }
  for (const auto& name : known) {
    if (!listed.count(name)) {
      std::cerr << name << ": known to gen_page_records but no longer listed as bound\n";
      ok = false;
    }
  }
  if (emit.Collided(std::cerr)) ok = false;
  if (!ok) return 1;

  std::ostringstream out;
  out << "// Generated by app/desktop/gen/gen_page_records.cpp from the JSON field tables\n"
         "// of the records the App's bound methods answer. Do not edit; regenerate with\n"
         "//   cmake --build build --target page-records\n"
         "// (the test page_records_current fails while this file is stale).\n\n";
  emit.Write(out);
  out << "// The result of each bound method, by the method's name.\n"
         "export interface MethodResults {\n";
  for (const auto& [name, type] : results) out << "  " << name << ": " << type << ";\n";
  out << "}\n";

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::cerr << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
