// The routing manager: the user's routing preferences in
// "routing-preferences.json", the template list from the service with its
// fallbacks (the local cache "routing-templates.json", then the built-ins),
// and the routing section for a connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apirecords/records_commerce.h"
#include "base/context.h"
#include "base/result.h"
#include "routing/routing.h"

namespace tavro::routing {

using base::Context;
using base::Error;
using base::Result;

inline constexpr const char* kTemplateUnavailable = "template_unavailable";

// The user's routing choice.
struct RoutingPreferences {
  ModeValue Mode;
  std::string SelectedTemplateID;
  std::vector<Rule> UserRules;
  // "template_unavailable" when the selected template was just replaced;
  // never written or read.
  std::string TemplateFallbackReason;
  // No rule list at all (the defaults, or "userRules" null or absent in the
  // file), as opposed to an empty one: both mean no rules, but the routing
  // digest and the file tell them apart (null versus []). Never a JSON member.
  bool UserRulesAbsent = false;

  bool operator==(const RoutingPreferences&) const = default;
  // "userRules" is always written: null without a rule list, else the list
  // ([] when it is empty); null and [] both read as no rules.
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("mode", &RoutingPreferences::Mode),
                           F("selectedTemplateId", &RoutingPreferences::SelectedTemplateID),
                           F("userRules", &RoutingPreferences::UserRules));
  }
};

// {"global", "bypass-cn", no rules}.
RoutingPreferences DefaultPreferences();

class RoutingPreferencesStore {
 public:
  virtual ~RoutingPreferencesStore() = default;
  virtual Result<RoutingPreferences> LoadRoutingPreferences(const Context& ctx) = 0;
  virtual Error SaveRoutingPreferences(const Context& ctx, const RoutingPreferences& prefs) = 0;
};

class RoutingTemplateStore {
 public:
  virtual ~RoutingTemplateStore() = default;
  virtual Result<std::vector<Template>> LoadRoutingTemplates(const Context& ctx) = 0;
  virtual Error SaveRoutingTemplates(const Context& ctx, const std::vector<Template>& templates) = 0;
};

// Both stores over two JSON files. Files are replaced atomically (temporary
// file and rename) with mode 0600 in a folder of mode 0700.
struct FilePreferencesStoreOptions {
  // The preferences file.
  std::string path;
  // The template cache; empty means "routing-templates.json" beside path.
  std::string templatePath;
  // Receives one line when a preferences file cannot be decoded and the
  // defaults are used instead. May be absent.
  std::function<void(const std::string&)> supportLog;
};

class FilePreferencesStore : public RoutingPreferencesStore, public RoutingTemplateStore {
 public:
  explicit FilePreferencesStore(FilePreferencesStoreOptions opts) : opts_(std::move(opts)) {}

  // A missing file gives the defaults. A file that does not decode also gives
  // the defaults (with a support-log line) so that a damaged file never blocks
  // connecting; any other read error is returned.
  Result<RoutingPreferences> LoadRoutingPreferences(const Context& ctx) override;
  Error SaveRoutingPreferences(const Context& ctx, const RoutingPreferences& prefs) override;
  // A missing cache gives an empty list; a read or decode error is returned.
  Result<std::vector<Template>> LoadRoutingTemplates(const Context& ctx) override;
  Error SaveRoutingTemplates(const Context& ctx, const std::vector<Template>& templates) override;

  std::string routingTemplatePath() const;

 private:
  const FilePreferencesStoreOptions opts_;
};

// Fetches the routing templates from the service (the routing-templates
// request of the API client).
using TemplateFetcher = std::function<Result<std::vector<apirecords::RoutingTemplateDTO>>(const Context&)>;

// The host names of the client's configured API addresses, read afresh for
// every build (App: ControlPlaneHostsFromBaseURLs of the API client's
// BaseURLs()).
using HostsProvider = std::function<std::vector<std::string>()>;

class RoutingManager {
 public:
  RoutingManager() = default;
  // store may be null; the cache is used only when it also is a
  // RoutingTemplateStore.
  RoutingManager(TemplateFetcher service, std::shared_ptr<RoutingPreferencesStore> store,
                 HostsProvider controlPlaneHosts);
  // A fixed list of control-plane hosts.
  RoutingManager(TemplateFetcher service, std::shared_ptr<RoutingPreferencesStore> store,
                 std::vector<std::string> controlPlaneHosts = {});

  // The template list; never fails.
  Result<std::vector<Template>> Templates(const Context& ctx) const;
  // Stored preferences, with the selected template replaced when it is no
  // longer offered.
  Result<RoutingPreferences> ResolvePreferences(const Context& ctx) const;
  struct Built {
    Section Config;
    RoutingPreferences Preferences;
  };
  // The routing section (without the LAN policy) and the preferences used.
  Result<Built> BuildConfigWithPreferences(const Context& ctx) const;
  Result<Section> BuildConfig(const Context& ctx) const;

  // The stored preferences with the two defaults applied.
  Result<RoutingPreferences> loadPreferences(const Context& ctx) const;

  std::vector<std::string> ControlPlaneHosts() const;

 private:
  struct TemplateList {
    std::vector<Template> templates;
    bool fromService = false;  // the list came from a successful answer
  };
  TemplateList loadTemplates(const Context& ctx) const;
  Result<RoutingPreferences> resolvePreferences(const Context& ctx, const TemplateList& list,
                                                RoutingPreferences prefs) const;
  std::vector<Template> loadCachedTemplates(const Context& ctx) const;
  void saveCachedTemplates(const Context& ctx, const std::vector<Template>& templates) const;

  TemplateFetcher service_;
  std::shared_ptr<RoutingPreferencesStore> store_;
  HostsProvider controlPlaneHosts_;
};

}  // namespace tavro::routing
