#include "routing/manager.h"

#include "base/strings.h"

#include "base/files.h"

namespace tavro::routing {

namespace {

void ApplyDefaults(RoutingPreferences& p) {
  if (p.Mode.Text().empty()) p.Mode = Mode::kGlobal;
  if (p.SelectedTemplateID.empty()) p.SelectedTemplateID = kDefaultTemplateID;
}

// Preferences and the template cache are a few kilobytes; more is not ours.
constexpr size_t kMaxStateFileBytes = 4u << 20;

Error WriteJSON(const std::string& path, const json::Value& v) {
  if (Error e = base::MakeDirs(base::DirName(path), 0700)) return e;
  return base::WriteFileAtomic(path, json::DumpIndented(v, 2));
}

}  // namespace

RoutingPreferences DefaultPreferences() {
  RoutingPreferences p;
  p.UserRulesAbsent = true;
  ApplyDefaults(p);
  return p;
}

namespace {

// Whether the file's "userRules" member (matched as the decoder matches
// names) is null or missing.
bool ruleListAbsent(const std::string& text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return true;
  if (auto it = v->find("userRules"); it != v->end()) return it->is_null();
  for (const auto& [key, value] : v->items()) {
    if (base::EqualFold(key, "userRules")) return value.is_null();
  }
  return true;
}

}  // namespace

// ---- FilePreferencesStore ----

std::string FilePreferencesStore::routingTemplatePath() const {
  if (!opts_.templatePath.empty()) return opts_.templatePath;
  return base::JoinPath(base::DirName(opts_.path), "routing-templates.json");
}

Result<RoutingPreferences> FilePreferencesStore::LoadRoutingPreferences(const Context&) {
  (void)base::RemoveStaleTempFiles(opts_.path);  // a crashed save's leftovers
  auto data = base::ReadFile(opts_.path, kMaxStateFileBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return DefaultPreferences();
    return base::Fail(data.error());
  }
  auto prefs = json::DecodeText<RoutingPreferences>(*data);
  if (!prefs) {
    if (opts_.supportLog) {
      opts_.supportLog("routing preferences file " + opts_.path +
                       " is unreadable, using defaults: " + prefs.error().Text());
    }
    return DefaultPreferences();
  }
  ApplyDefaults(*prefs);
  prefs->TemplateFallbackReason.clear();
  prefs->UserRulesAbsent = prefs->UserRules.empty() && ruleListAbsent(*data);
  return *prefs;
}

Error FilePreferencesStore::SaveRoutingPreferences(const Context&, const RoutingPreferences& prefs) {
  RoutingPreferences p = prefs;
  ApplyDefaults(p);
  json::Value doc = json::EncodeValue(p);
  if (p.UserRulesAbsent && p.UserRules.empty()) doc["userRules"] = nullptr;
  return WriteJSON(opts_.path, doc);
}

Result<std::vector<Template>> FilePreferencesStore::LoadRoutingTemplates(const Context&) {
  (void)base::RemoveStaleTempFiles(routingTemplatePath());  // a crashed save's leftovers
  auto data = base::ReadFile(routingTemplatePath(), kMaxStateFileBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<Template>{};
    return base::Fail(data.error());
  }
  return json::DecodeText<std::vector<Template>>(*data);
}

Error FilePreferencesStore::SaveRoutingTemplates(const Context&, const std::vector<Template>& templates) {
  return WriteJSON(routingTemplatePath(), json::EncodeValue(templates));
}

// ---- RoutingManager ----

RoutingManager::RoutingManager(TemplateFetcher service, std::shared_ptr<RoutingPreferencesStore> store,
                               HostsProvider controlPlaneHosts)
    : service_(std::move(service)), store_(std::move(store)), controlPlaneHosts_(std::move(controlPlaneHosts)) {}

RoutingManager::RoutingManager(TemplateFetcher service, std::shared_ptr<RoutingPreferencesStore> store,
                               std::vector<std::string> controlPlaneHosts)
    : RoutingManager(std::move(service), std::move(store),
                     HostsProvider([hosts = std::move(controlPlaneHosts)] { return hosts; })) {}

std::vector<std::string> RoutingManager::ControlPlaneHosts() const {
  return controlPlaneHosts_ ? controlPlaneHosts_() : std::vector<std::string>{};
}

Result<RoutingPreferences> RoutingManager::loadPreferences(const Context& ctx) const {
  if (!store_) return DefaultPreferences();
  auto p = store_->LoadRoutingPreferences(ctx);
  if (!p) return base::Fail(p.error());
  ApplyDefaults(*p);
  return p;
}

std::vector<Template> RoutingManager::loadCachedTemplates(const Context& ctx) const {
  auto* cache = dynamic_cast<RoutingTemplateStore*>(store_.get());
  if (!cache) return {};
  auto list = cache->LoadRoutingTemplates(ctx);
  if (!list) return {};
  return *list;
}

void RoutingManager::saveCachedTemplates(const Context& ctx, const std::vector<Template>& templates) const {
  auto* cache = dynamic_cast<RoutingTemplateStore*>(store_.get());
  if (!cache || templates.empty()) return;
  (void)cache->SaveRoutingTemplates(ctx, templates);  // a cache that cannot be written is only a lost cache
}

RoutingManager::TemplateList RoutingManager::loadTemplates(const Context& ctx) const {
  Result<std::vector<apirecords::RoutingTemplateDTO>> remote =
      service_ ? service_(ctx)
               : Result<std::vector<apirecords::RoutingTemplateDTO>>(base::Fail(Error::New("no routing service")));
  if (remote) {
    auto merged = MergeTemplates(FromRemoteTemplates(*remote));
    saveCachedTemplates(ctx, merged);
    return {std::move(merged), true};
  }
  auto cached = loadCachedTemplates(ctx);
  if (!cached.empty()) {
    for (auto& t : cached) t.DisplayFromCache = true;
    return {MergeTemplates(cached), false};
  }
  return {BuiltinTemplates(), false};
}

Result<RoutingPreferences> RoutingManager::resolvePreferences(const Context& ctx, const TemplateList& list,
                                                              RoutingPreferences prefs) const {
  for (const auto& t : list.templates) {
    if (t.ID == prefs.SelectedTemplateID) return prefs;
  }
  prefs.SelectedTemplateID = kDefaultTemplateID;
  prefs.TemplateFallbackReason = kTemplateUnavailable;
  // Only an answer of the service proves that the template is gone; a cached
  // or built-in list uses the fallback for this build without saving it, so a
  // passing outage never loses the user's choice.
  if (store_ && list.fromService) {
    if (Error e = store_->SaveRoutingPreferences(ctx, prefs)) return base::Fail(e);
  }
  return prefs;
}

Result<std::vector<Template>> RoutingManager::Templates(const Context& ctx) const {
  return loadTemplates(ctx).templates;
}

Result<RoutingPreferences> RoutingManager::ResolvePreferences(const Context& ctx) const {
  auto prefs = loadPreferences(ctx);
  if (!prefs) return base::Fail(prefs.error());
  auto list = loadTemplates(ctx);
  return resolvePreferences(ctx, list, std::move(*prefs));
}

Result<RoutingManager::Built> RoutingManager::BuildConfigWithPreferences(const Context& ctx) const {
  auto prefs = loadPreferences(ctx);
  if (!prefs) return base::Fail(prefs.error());
  auto list = loadTemplates(ctx);
  auto resolved = resolvePreferences(ctx, list, std::move(*prefs));
  if (!resolved) return base::Fail(resolved.error());
  ConfigBuilder b;
  b.Mode = resolved->Mode;
  b.UserRules = resolved->UserRules;
  b.SelectedTemplateID = resolved->SelectedTemplateID;
  b.Templates = std::move(list.templates);
  b.ControlPlaneHosts = ControlPlaneHosts();
  return Built{b.Build(), std::move(*resolved)};
}

Result<Section> RoutingManager::BuildConfig(const Context& ctx) const {
  auto built = BuildConfigWithPreferences(ctx);
  if (!built) return base::Fail(built.error());
  return std::move(built->Config);
}

}  // namespace tavro::routing
