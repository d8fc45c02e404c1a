/*
 * Answers the HTTP requests of a VPN account API from canned values and a little in-memory state,
 * with no storage behind it. Answer() takes the mutex, cuts the raw path into decoded segments and
 * hands both to route(), which tries its routes from top to bottom and returns at the first one
 * that replies. The first few routes are open, then comes a bearer check, and what follows is
 * reached only with a token. Changes such as read messages, renamed devices or new dedicated nodes
 * live in the DataSet's maps, so later requests see them. One counter feeds the generated ids, and
 * the setters change replies under the same mutex.
 */
#include "data_set.h"

#include <cctype>

#include "base/strings.h"

namespace tavro::standin {

namespace {

using json::Value;

// Also the last step of fail(), so successes and errors share one way of being serialized. Replies
// without a body must not go through here, because even an empty value would be dumped as text.
Reply ok(const Value& v, int status = 200) {
  return Reply{status, json::Dump(v), "application/json"};
}
// The "code" key appears only when a code is given. The 401 reply, for example, carries "error"
// alone, so a client can't count on "code" being there.
Reply fail(int status, const std::string& error, const std::string& code = {}) {
  Value v = Value::object();
  v["error"] = error;
  if (!code.empty()) v["code"] = code;
  return ok(v, status);
}

// Percent-decoding of one raw path segment.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both hex digits must lie inside the string: for "%2F" the size is 3 and i + 2 is 2, so it
    // decodes, while a trailing "%4" is copied unchanged. The casts are needed because isxdigit is
    // undefined for negative char values. Having checked the digits, stoi below can't throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own i++ then steps past the percent sign's place.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> segments(const std::string& rawPath) {
  std::vector<std::string> out;
  // Splitting comes before decoding, so an encoded slash stays inside its segment:
  // "/client/config/a%2Fb" gives "client", "config", "a/b". Empty pieces are dropped, which makes
  // "/client//plans/" equal to "/client/plans".
  for (const auto& s : base::Split(rawPath, "/")) {
    if (!s.empty()) out.push_back(unescape(s));
  }
  return out;
}

// The three traffic figures must agree, since they are written out and not computed: 10737418240 -
// 1288490188 = 9448928052. The LL suffixes mark the values that don't fit in 32 bits. Login,
// renewal, profile and traffic-state replies all use this block, so they report the same usage.
Value trafficState() {
  return Value{{"is_unlimited", false},
               {"is_exhausted", false},
               {"traffic_used", 1288490188},
               {"traffic_limit", 10737418240LL},
               {"traffic_remaining", 9448928052LL},
               {"state_version", 7},
               {"quota_cycle_id", "2026-12"},
               {"plan", Value{{"code", "free"}, {"name", "Free"}, {"device_limit", 2}}}};
}

// Sent with logins, traffic state, the flat server list and the legacy grouped list. The current
// grouped list uses groupedNetworkAccess() instead, which differs in the mode and in allowing
// independent nodes.
Value networkAccess() {
  return Value{
      {"allowed", true}, {"mode", "free"}, {"shared_nodes_allowed", true}, {"independent_nodes_allowed", false}};
}

// What a free account may reach in the grouped list: the free independent
// nodes and the shared ones; premium nodes come locked.
Value groupedNetworkAccess() {
  return Value{{"allowed", true},
               {"mode", "full"},
               {"shared_nodes_allowed", true},
               {"independent_nodes_allowed", true},
               {"upgrade_prompt_required", false}};
}

// Only the configuration route consults this set. The locked marks in the lists come from
// elsewhere: from the category passed to location(), and from fields written out in the legacy
// list. A new premium node has to be entered in all of these places, or it would be shown as open
// and then refused, or the reverse.
const std::set<std::string>& premiumNodes() {
  static const std::set<std::string> ids = {"jp-tyo-1"};
  return ids;
}

// One location of the grouped list: one node behind one protocol entry, with
// the display block that places it in its section.
Value location(const std::string& id, const Value& node, const std::string& category, int index) {
  // The category alone decides infrastructure, access level and section. Any value other than
  // "free_shared" and "independent_pro" is treated as a free independent node, so a misspelt
  // category raises no error.
  const bool shared = category == "free_shared";
  const bool premium = category == "independent_pro";
  // The country code, city, name, country, id, port and protocol are read without a check, so the
  // node must have them. Only "quality" is optional.
  const std::string cc = node["country_code"].get<std::string>();
  const std::string city = node["city"].get<std::string>();
  Value display = Value{{"schema_version", 1},
                        {"category", category},
                        {"infrastructure", shared ? "shared" : "independent"},
                        {"access_level", premium ? "premium" : "free"},
                        {"section_key", shared ? "free_shared_nodes" : "independent_nodes"},
                        {"section_title", shared ? "Free shared servers" : "Servers"},
                        {"naming", Value{{"index", index}, {"short_name", node["name"]}}},
                        {"location", Value{{"country_code", cc},
                                           {"country_name", node["country"]},
                                           {"city", city},
                                           {"primary_text", node["country"]},
                                           {"secondary_text", city}}}};
  // The location has its own id, while the node's id sits in the protocol entry. That node id is
  // the one "/client/config/{id}" looks up. Host and configuration are not copied here.
  Value loc = Value{{"id", id},
                    {"name", node["name"]},
                    {"country", node["country"]},
                    {"country_code", cc},
                    {"city", city},
                    {"status", "online"},
                    {"protocols", Value::array({Value{{"protocol", node["protocol"]},
                                                      {"node_id", node["id"]},
                                                      {"port", node["port"]},
                                                      {"status", "online"}}})},
                    {"display", display}};
  // The WireGuard record has no quality block, so its location goes out without the key instead of
  // with a null.
  if (node.contains("quality")) loc["quality"] = node["quality"];
  // These three keys exist only on premium locations. An open location has no "locked" key at all,
  // not one set to false.
  if (premium) {
    loc["tier"] = 1;
    loc["locked"] = true;
    loc["locked_reason"] = "premium";
  }
  return loc;
}

}  // namespace

// Reads no DataSet state, so it can be called without the mutex.
Value DedicatedRegions() {
  return Value::array({Value{{"region_id", "fra"},
                             {"name", "Frankfurt"},
                             {"country_code", "DE"},
                             {"recommended", true},
                             {"available", true},
                             {"estimated_ready_seconds", 180}},
                       Value{{"region_id", "sgp"},
                             {"name", "Singapore"},
                             {"country_code", "SG"},
                             {"recommended", false},
                             {"available", false},
                             {"estimated_ready_seconds", 600}}});
}

Value VlessNodeRecord(const std::string& id, const std::string& name, const std::string& cc, const std::string& city,
                      const std::string& host, int tier) {
  // The country name is derived from the code, and whatever is neither "DE" nor "NL" becomes
  // "Japan": "FR" would too. Another country needs its own branch here. Port, quality and the
  // whole configuration block are the same for each node built this way.
  return Value{{"id", id},
               {"name", name},
               {"country", cc == "DE"   ? "Germany"
                           : cc == "NL" ? "Netherlands"
                                        : "Japan"},
               {"country_code", cc},
               {"city", city},
               {"host", host},
               {"port", 443},
               {"protocol", "vless"},
               {"status", "online"},
               {"tier", tier},
               {"quality", Value{{"latency_ms", 38}, {"load", 0.41}, {"score", 0.87}}},
               {"config", Value{{"uuid", "6f1c2a3e-8d4b-4f5a-9c7e-0b1d2e3f4a5b"},
                                {"flow", "xtls-rprx-vision"},
                                {"security", "reality"},
                                {"sni", "www.microsoft.com"},
                                {"public_key", "Jx3Pq1b6mXWm7cOa0oQ1bQp3tH8yJ2uS4vW5xY6zA7c"},
                                {"short_id", "a1b2c3d4"},
                                {"fingerprint", "chrome"}}}};
}

// Each record's "id" must equal its map key, because requests are looked up by key while the lists
// hand out the "id" field. The server lists also fetch these nodes with operator[], which would
// insert a null entry for an id no longer seeded here, and that entry would then turn up in the
// flat list.
DataSet::DataSet() {
  nodes_["de-fra-1"] = VlessNodeRecord("de-fra-1", "Frankfurt 1", "DE", "Frankfurt", "fra1.nodes.tavro.test", 0);
  nodes_["nl-ams-1"] = VlessNodeRecord("nl-ams-1", "Amsterdam 1", "NL", "Amsterdam", "ams1.nodes.tavro.test", 0);
  nodes_["jp-tyo-1"] = VlessNodeRecord("jp-tyo-1", "Tokyo 1", "JP", "Tokyo", "tyo1.nodes.tavro.test", 1);
  // Written out by hand because its configuration has other keys than a VLESS node's. The
  // "endpoint" repeats host and port, so the three have to be changed together.
  nodes_["de-fra-wg"] = Value{{"id", "de-fra-wg"},
                              {"name", "Frankfurt WireGuard"},
                              {"country", "Germany"},
                              {"country_code", "DE"},
                              {"city", "Frankfurt"},
                              {"host", "fra-wg.nodes.tavro.test"},
                              {"port", 51820},
                              {"protocol", "wireguard"},
                              {"status", "online"},
                              {"config", Value{{"private_key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="},
                                               {"address_cidr", "10.66.0.7/32"},
                                               {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
                                               {"dns", "10.66.0.1"},
                                               {"allowed_ips", "0.0.0.0/0, ::/0"},
                                               {"mtu", 1420},
                                               {"persistent_keepalive", 25},
                                               {"endpoint", "fra-wg.nodes.tavro.test:51820"}}}};
  // Nothing in the record says that the node is shared. That comes from the "free_shared" category
  // groupedServers() gives it.
  nodes_["nl-ams-shared"] =
      VlessNodeRecord("nl-ams-shared", "Amsterdam shared", "NL", "Amsterdam", "ams-shared.nodes.tavro.test", 0);
  // Two of the three start unread, so the first message list reports an unread_count of 2.
  messagesRead_ = {{"msg-welcome", false}, {"msg-maintenance", false}, {"msg-gift", true}};
  // "dev-1" is also the device that login() returns and the one the device list marks as current.
  deviceNames_ = {{"dev-1", "Laptop"}, {"dev-2", "Phone"}};
  // Seeded as a finished node. Nodes created by request start with fewer keys: no server_id,
  // expires_at or created_at. Each one needs an integer "ip_changes_remaining", because the
  // replace-ip route reads it without a check.
  dedicatedNodes_["dn-1"] = Value{{"id", "dn-1"},
                                  {"status", "ready"},
                                  {"progress_step", "done"},
                                  {"region_id", "fra"},
                                  {"protocol", "vless"},
                                  {"server_id", "dedicated-dn-1"},
                                  {"ip_changes_remaining", 3},
                                  {"traffic_quota_bytes", 536870912000LL},
                                  {"traffic_used_bytes", 1073741824},
                                  {"traffic_exhausted", false},
                                  {"expires_at", "2027-01-30T00:00:00Z"},
                                  {"created_at", "2026-12-01T10:00:00Z"}};
  // Accepting or declining doesn't remove the id, so the same request can be answered repeatedly.
  diagnosticsRequests_ = {"diag-req-1"};
}

// Builds the session reply for guest registration, code sign-in and renewal. The guest flag sets
// three fields: a guest is unverified and new, anyone else is verified and not new. An empty email
// is left out of the user object instead of being sent as "".
Value DataSet::login(const std::string& userID, const std::string& email, bool guest, const std::string& deviceID) {
  Value user = Value{{"id", userID}};
  if (!email.empty()) user["email"] = email;
  user["status"] = "active";
  user["plan_name"] = "Free";
  user["is_guest"] = guest;
  user["email_verified"] = !guest;
  // The counter makes each token differ even for the same user: "tok-user-42-1", then
  // "tok-user-42-2" if nothing else has drawn a number between. The token isn't stored. The
  // increment relies on Answer() holding the mutex.
  return Value{{"token", "tok-" + userID + "-" + std::to_string(++counter_)},
               {"user", user},
               {"device", Value{{"id", "dev-1"}, {"device_id", deviceID}, {"name", "Laptop"}, {"platform", "linux"}}},
               {"traffic_state", trafficState()},
               {"network_access", networkAccess()},
               {"is_new_user", guest}};
}

Value DataSet::groupedServers() {
  // The index counts nodes of one country within one category, so the two free Frankfurt nodes get
  // 1 and 2 while the shared Amsterdam node starts again at 1.
  Value de = location("loc-de-fra", nodes_["de-fra-1"], "independent_free", 1);
  de["recommended"] = true;
  Value list = Value::array({de, location("loc-de-fra-wg", nodes_["de-fra-wg"], "independent_free", 2),
                             location("loc-nl-ams", nodes_["nl-ams-1"], "independent_free", 1),
                             location("loc-jp-tyo", nodes_["jp-tyo-1"], "independent_pro", 1),
                             location("loc-nl-shared", nodes_["nl-ams-shared"], "free_shared", 1)});
  // The candidates refer to the list above by hand-written ids: "server_id" must match a location
  // id and "node_id" a key in nodes_. Automatic connection names the shared node, while automatic
  // selection takes the two free independent VLESS nodes and leaves out the WireGuard, premium and
  // shared ones.
  return Value{
      {"servers", list},
      {"network_access", groupedNetworkAccess()},
      {"auto_connect",
       Value{{"schema_version", 1},
             {"candidates", Value::array({Value{{"node_id", "nl-ams-shared"},
                                                {"server_id", "loc-nl-shared"},
                                                {"country_code", "NL"},
                                                {"category", "free_shared"},
                                                {"order", 1}}})},
             {"budget_ms", 8000}}},
      {"auto_select",
       Value{{"schema_version", 1},
             {"pool", "independent"},
             {"total_budget_ms", 45000},
             {"soft_notice_ms", 8000},
             {"per_attempt_timeout_ms", 20000},
             {"min_remaining_to_start_ms", 3000},
             {"parallel_probe", Value{{"count", 2}, {"timeout_ms", 1500}}},
             {"candidates", Value::array({Value{{"node_id", "de-fra-1"}, {"server_id", "loc-de-fra"},
                                                {"country_code", "DE"}, {"display_name", "Frankfurt 1"}},
                                          Value{{"node_id", "nl-ams-1"}, {"server_id", "loc-nl-ams"},
                                                {"country_code", "NL"}, {"display_name", "Amsterdam 1"}}})}}}};
}

// Matters only to requests that ask for the grouped format; the flat list is the same either way.
void DataSet::SetLegacyServerList(bool legacy) {
  std::lock_guard l(mu_);
  legacyServers_ = legacy;
}

// Replaces the earlier list. An empty one removes "probe_targets" from the client configuration
// altogether.
void DataSet::SetProbeTargets(std::vector<std::string> targets) {
  std::lock_guard l(mu_);
  probeTargets_ = std::move(targets);
}

// Replaces the earlier overrides and doesn't add to them. After {"wireguard": false}, a call with
// an empty map brings the built-in true back.
void DataSet::SetFeatureFlags(std::map<std::string, bool> flags) {
  std::lock_guard l(mu_);
  featureFlags_ = std::move(flags);
}

// The lock covers the whole request, so a reply never mixes states from before and after a
// concurrent change. route(), login() and groupedServers() rely on it and don't lock themselves.
// The mutex isn't recursive, so none of them may call a setter or Answer().
Reply DataSet::Answer(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  return route(r, segments(r.path));
}

// Order matters in two ways: routes above the bearer check are open, and a fixed path has to come
// before a wildcard that would also match it. A block that matches the path but not the method
// falls through to the final 404.
Reply DataSet::route(const RecordedRequest& r, const std::vector<std::string>& seg) {
  const std::string& m = r.method;
  // The number of segments must match exactly, and "*" stands for one segment of any content.
  // "/client/config" and "/client/config/de-fra-1" are therefore separate routes. The std::string
  // around w makes the comparison one of text and not of pointers.
  auto path = [&](std::initializer_list<const char*> want) {
    if (seg.size() != want.size()) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (std::string(w) != "*" && seg[i] != w) return false;
      i++;
    }
    return true;
  };
  // A body that doesn't parse, or is an array or a plain value, becomes an empty object. Handlers
  // then see missing fields and need no error path of their own for bad JSON.
  auto body = [&]() -> Value {
    auto v = json::Parse(r.body);
    return v && v->is_object() ? *v : Value::object();
  };
  // A missing key and a value of another type both read as "". A numeric {"code": 123456}
  // therefore counts as no code.
  auto str = [](const Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (m == "GET" && path({"ping"})) return ok(Value{{"status", "ok"}});

  // Routes without a session.
  if (m == "GET" && path({"client", "config"})) {
    Value config = Value{
        {"latest_app_version", "1.1.8"},
        {"min_app_version", "1.0.0"},
        {"feature_flags", Value{{"dedicated_nodes", true},
                                  {"wireguard", true},
                                  {"auto_select_enabled", true},
                                  {"keep_connected_enabled", true},
                                  {"free_shared_nodes_enabled", true}}},
        {"maintenance_mode", false},
        {"geoasset_urls",
         Value{{"geoip", "https://assets.tavro.test/geoip.dat"}, {"geosite", "https://assets.tavro.test/geosite.dat"}}},
        {"api_domains", Value::array({Value{{"url", "https://api-b.test"}, {"name", "backup"}, {"priority", 20}}})},
        {"monetization", Value{{"region_tier", "t2"}, {"paywall", Value{{"variant", "default"}}}}}};
    // The key is left out when no targets are set, so a client sees no list instead of an empty
    // one.
    if (!probeTargets_.empty()) config["probe_targets"] = Value{{"https", probeTargets_}};
    // Runs after the defaults are in place, so an override wins over the built-in value, and a
    // name not listed above is added as a new flag.
    for (const auto& [flag, on] : featureFlags_) config["feature_flags"][flag] = on;
    return ok(config);
  }
  if (m == "POST" && path({"client", "register"})) {
    Value b = body();
    if (str(b, "device_id").empty()) return fail(400, "device_id is required", "INVALID_REQUEST");
    // The user id keeps at most eight characters of the device id: "laptop-1234" gives
    // "guest-laptop-1", and a shorter id is used whole. Devices that share those eight characters
    // get the same user id.
    return ok(login("guest-" + str(b, "device_id").substr(0, 8), "", true, str(b, "device_id")));
  }
  if (m == "POST" && (path({"auth", "request-code"}) || path({"auth", "resend-code"}))) {
    Value b = body();
    // An '@' anywhere is enough, and a missing email fails because it reads as "". Nothing is
    // remembered here: the code checked later is a constant.
    if (str(b, "email").find('@') == std::string::npos) return fail(400, "invalid email", "INVALID_EMAIL");
    return ok(Value{{"message", "code sent"}, {"expires_in", 600}, {"resend_after", 60}});
  }
  if (m == "POST" && path({"auth", "verify-code"})) {
    Value b = body();
    // Doesn't depend on an earlier request for a code. The email is taken from this body, and if
    // it is absent the user object simply has none.
    if (str(b, "code") != Service::kLoginCode) return fail(400, "invalid or expired code", "OTP_INVALID");
    return ok(login("user-42", str(b, "email"), false, str(b, "device_id")));
  }

  // Everything else needs a session.
  std::string auth = r.Header("Authorization");
  // The prefix test comes first, so substr(7), the length of "Bearer ", can't start past the end
  // and throw. A prefix followed only by blanks counts as no token. Since this stands before the
  // remaining routes, an unknown path without a token gets 401 and not 404.
  if (!base::HasPrefix(auth, "Bearer ") || base::TrimSpace(auth.substr(7)).empty()) {
    return fail(401, "authorization header required");
  }

  // Renewal gives the fixed signed-in user, even when the earlier session was a guest's, and
  // leaves "device_id" empty.
  if (m == "POST" && path({"client", "session", "renew"})) return ok(login("user-42", "ada@example.com", false, ""));
  if (m == "GET" && path({"client", "servers"})) {
    // One path has three layouts: grouped, legacy grouped and, when the query doesn't ask for
    // grouping, the flat list.
    if (base::Contains(r.query, "format=grouped") && !legacyServers_) return ok(groupedServers());
    if (base::Contains(r.query, "format=grouped") && legacyServers_) {
      // The legacy layout makes one location per country and nests the full node records in it.
      // The shared node has no place here, which is why automatic connection below names
      // "de-fra-1" instead.
      Value de = Value{
          {"id", "loc-de"},
          {"name", "Germany"},
          {"country_code", "DE"},
          {"city", "Frankfurt"},
          {"recommended", true},
          {"servers", Value::array({nodes_["de-fra-1"], nodes_["de-fra-wg"]})},
          {"protocols", Value::array({Value{{"protocol", "vless"}, {"node_id", "de-fra-1"}, {"port", 443}},
                                      Value{{"protocol", "wireguard"}, {"node_id", "de-fra-wg"}, {"port", 51820}}})}};
      Value nl = Value{{"id", "loc-nl"},
                       {"name", "Netherlands"},
                       {"country_code", "NL"},
                       {"servers", Value::array({nodes_["nl-ams-1"]})}};
      // The lock is written on the location, as location() does for premium nodes; the nested
      // record carries only its tier.
      Value jp = Value{{"id", "loc-jp"},
                       {"name", "Japan"},
                       {"country_code", "JP"},
                       {"tier", 1},
                       {"locked", true},
                       {"locked_reason", "premium"},
                       {"servers", Value::array({nodes_["jp-tyo-1"]})}};
      return ok(Value{
          {"servers", Value::array({de, nl, jp})},
          {"network_access", networkAccess()},
          {"auto_connect",
           Value{{"schema_version", 1},
                 {"candidates",
                  Value::array(
                      {Value{{"node_id", "de-fra-1"}, {"server_id", "loc-de"}, {"country_code", "DE"}, {"order", 1}}})},
                 {"budget_ms", 8000}}},
          // Automatic selection over the two open VLESS nodes (no pre-probe
          // endpoints: they ride along in plan order).
          {"auto_select",
           Value{{"schema_version", 1},
                 {"pool", "independent"},
                 {"total_budget_ms", 45000},
                 {"soft_notice_ms", 8000},
                 {"per_attempt_timeout_ms", 20000},
                 {"min_remaining_to_start_ms", 3000},
                 {"parallel_probe", Value{{"count", 2}, {"timeout_ms", 1500}}},
                 {"candidates",
                  Value::array({Value{{"node_id", "de-fra-1"}, {"server_id", "loc-de"}, {"country_code", "DE"},
                                      {"display_name", "Frankfurt 1"}},
                                Value{{"node_id", "nl-ams-1"}, {"server_id", "loc-nl"}, {"country_code", "NL"},
                                      {"display_name", "Amsterdam 1"}}})}}}});
    }
    Value list = Value::array();
    // Follows the map's key order: de-fra-1, de-fra-wg, jp-tyo-1, nl-ams-1, nl-ams-shared. These
    // are the full records, without display blocks or locked marks.
    for (const auto& [id, n] : nodes_) list.push_back(n);
    return ok(Value{{"servers", list}, {"network_access", networkAccess()}});
  }
  if (m == "GET" && path({"client", "config", "*"})) {
    auto it = nodes_.find(seg[2]);
    // Existence is checked before the plan, so an unknown id gives 404 and only a known premium
    // node, such as "jp-tyo-1", gives 403.
    if (it == nodes_.end()) return fail(404, "server not found", "SERVER_NOT_FOUND");
    // Every account here is on the free plan: a premium node's configuration
    // is refused.
    if (premiumNodes().count(it->first)) return fail(403, "upgrade required", "UPGRADE_REQUIRED");
    return ok(it->second);
  }
  if (m == "GET" && path({"client", "traffic-state"})) {
    return ok(Value{{"traffic_state", trafficState()}, {"network_access", networkAccess()}});
  }
  if (m == "GET" && path({"client", "routing-templates"})) {
    return ok(Value{
        {"templates", Value::array({Value{{"id", "global"}, {"name", "Everything through the VPN"}, {"version", 3}},
                                    Value{{"id", "bypass-lan"}, {"name", "Local network direct"}, {"version", 1}}})}});
  }
  if (m == "POST" && (path({"client", "connect"}))) {
    // The number comes from the shared counter, so it isn't a count of connections: after one
    // login the first connection is "conn-2". Nothing is stored, and disconnect replies the same
    // whether or not a connection was made.
    return ok(Value{{"connection_id", "conn-" + std::to_string(++counter_)}, {"status", "connected"}});
  }
  if (m == "POST" && path({"client", "disconnect"})) return ok(Value{{"status", "ok"}});
  if (m == "POST" && path({"client", "node-probe"})) return ok(Value{{"message", "recorded"}});
  if (m == "POST" && path({"client", "node-observations"})) return ok(Value{{"message", "recorded"}});
  // Built directly because a 204 reply has no body, and ok() would write one.
  if (m == "POST" && path({"client", "activity"})) return Reply{204, "", "application/json"};

  // Messages.
  if (m == "GET" && path({"client", "messages"})) {
    Value items = Value::array();
    int unread = 0;
    // Key order puts msg-gift first, then msg-maintenance and msg-welcome. The unread count is
    // taken in the same pass, so it fits the list even after messages were deleted.
    for (const auto& [id, read] : messagesRead_) {
      items.push_back(Value{{"id", id},
                            {"title", id == "msg-welcome" ? "Welcome to Tavro" : "Notice"},
                            {"body", "Hello from the stand-in."},
                            {"category", "news"},
                            {"is_read", read}});
      if (!read) unread++;
    }
    return ok(Value{{"messages", items}, {"unread_count", unread}});
  }
  // Has to stay above the wildcard block, which would take "read-all" for a message id and answer
  // 404.
  if (m == "POST" && path({"client", "messages", "read-all"})) {
    for (auto& [id, read] : messagesRead_) read = true;
    return ok(Value{{"success", true}, {"unread_count", 0}});
  }
  if (path({"client", "messages", "*"}) || path({"client", "messages", "*", "read"})) {
    auto it = messagesRead_.find(seg[2]);
    if (it == messagesRead_.end()) return fail(404, "message not found", "MESSAGE_NOT_FOUND");
    if (m == "GET") return ok(Value{{"id", it->first}, {"title", "Notice"}, {"body", "Hello from the stand-in."}});
    // The segment count tells the two paths of this block apart: four means ".../read", three
    // means the message itself.
    if (m == "POST" && seg.size() == 4) {
      it->second = true;
      return ok(Value{{"success", true}});
    }
    if (m == "DELETE" && seg.size() == 3) {
      // The iterator is invalid after the erase, so the reply must not use it. A second delete of
      // the same id gets the 404 above.
      messagesRead_.erase(it);
      return ok(Value{{"message", "deleted"}});
    }
  }

  // Engagement and commerce.
  if (m == "POST" && path({"client", "promo", "redeem"})) {
    // Redeeming changes no state: the profile still reports the Free plan afterwards.
    if (str(body(), "code") != "WELCOME30") return fail(400, "invalid promo code", "PROMO_INVALID");
    return ok(Value{{"success", true}, {"message", "30 days of Premium added"}});
  }
  // Status, bind and claim share one fixed reply, so binding or claiming leaves the counts as they
  // are.
  if ((m == "GET" && path({"client", "referral", "status"})) || (m == "POST" && path({"client", "referral", "bind"})) ||
      (m == "POST" && path({"client", "referral", "claim"}))) {
    return ok(Value{{"referral_code", "ADA-7Q2K"}, {"invited_count", 2}, {"claimable_milestones", Value::array()}});
  }
  if (m == "GET" && path({"client", "plans"})) {
    Value plans = Value::array({Value{{"id", "premium-month"},
                                      {"name", "Premium monthly"},
                                      {"traffic_limit", 0},
                                      {"speed_limit", 0},
                                      {"duration", 30},
                                      {"duration_days", 30},
                                      {"price", 6.99},
                                      {"currency", "EUR"},
                                      {"device_limit", 5},
                                      {"is_active", true},
                                      {"sort_order", 1},
                                      {"popular", false}},
                                Value{{"id", "premium-year"},
                                      {"name", "Premium yearly"},
                                      {"traffic_limit", 0},
                                      {"speed_limit", 0},
                                      {"duration", 365},
                                      {"duration_days", 365},
                                      {"price", 49.99},
                                      {"currency", "EUR"},
                                      {"device_limit", 5},
                                      {"is_active", true},
                                      {"sort_order", 2},
                                      {"popular", true}}});
    // The lifetime plan is offered only when the query asks for it. It has a duration of 0 and is
    // the only plan with an "is_lifetime" key.
    if (base::Contains(r.query, "include_lifetime=1")) {
      plans.push_back(Value{{"id", "premium-lifetime"},
                            {"name", "Premium for life"},
                            {"traffic_limit", 0},
                            {"speed_limit", 0},
                            {"duration", 0},
                            {"duration_days", 0},
                            {"price", 149.0},
                            {"currency", "EUR"},
                            {"device_limit", 5},
                            {"is_active", true},
                            {"sort_order", 3},
                            {"popular", false},
                            {"is_lifetime", true}});
    }
    return ok(Value{{"plans", plans}});
  }
  if (m == "POST" && (path({"client", "purchase", "stripe", "create-session"}) ||
                      path({"client", "purchase", "stripe", "direct-session"}))) {
    // Kept in a variable so that the session id and the payment link carry the same number; a
    // second increment would make them differ.
    std::string id = "cs_test_" + std::to_string(++counter_);
    return ok(Value{{"session_id", id}, {"url", "https://checkout.tavro.test/pay/" + id}, {"status", "open"}});
  }
  if (m == "POST" && path({"client", "purchase", "stripe", "portal-session"})) {
    return ok(Value{{"url", "https://billing.tavro.test/portal/ada"}});
  }
  if (path({"user", "profile"})) {
    if (m == "GET") {
      Value p = Value{{"user", Value{{"id", "user-42"}, {"email", "ada@example.com"}, {"plan_name", "Free"}}},
                      {"traffic_state", trafficState()}};
      // The paid mark depends only on this header being present, whatever its value. It isn't tied
      // to a checkout session created earlier.
      if (r.HasHeader("Idempotency-Key")) p["stripe_checkout_paid"] = true;
      return ok(p);
    }
    if (m == "PUT") return ok(Value{{"message", "password updated"}});
    if (m == "DELETE") return Reply{204, "", "application/json"};
  }
  if (m == "POST" && path({"client", "welcome-gift", "ack"})) return Reply{204, "", "application/json"};
  if (m == "POST" && path({"user", "feedback"})) {
    return ok(Value{{"message", "thank you"}, {"feedback_id", "fb-" + std::to_string(++counter_)}}, 201);
  }

  // Devices.
  if (m == "GET" && path({"client", "devices"})) {
    Value list = Value::array();
    // The list and its count come from the map, so a removed device disappears from both.
    for (const auto& [id, name] : deviceNames_) {
      list.push_back(Value{{"id", id},
                           {"name", name},
                           {"platform", id == "dev-1" ? "linux" : "android"},
                           {"is_current", id == "dev-1"}});
    }
    return ok(Value{{"devices", list}, {"device_count", list.size()}, {"device_limit", 2}});
  }
  if (path({"client", "devices", "*"})) {
    auto it = deviceNames_.find(seg[2]);
    if (it == deviceNames_.end()) return fail(404, "device not found", "DEVICE_NOT_FOUND");
    if (m == "PUT") {
      // The name is kept and shows in later device lists. If the body has no string "name", an
      // empty one is stored.
      it->second = str(body(), "name");
      return ok(Value{{"id", it->first}, {"name", it->second}, {"platform", "linux"}});
    }
    if (m == "DELETE") {
      deviceNames_.erase(it);
      return ok(Value{{"message", "removed"}});
    }
  }

  // Dedicated nodes.
  if (m == "GET" && path({"client", "dedicated-nodes", "regions"})) {
    // This route must precede the wildcard one, where "regions" would be looked up as a node id
    // and give 404. The limit of 3 matches the "ip_changes_remaining" nodes start with.
    return ok(Value{{"regions", DedicatedRegions()},
                    {"protocols", Value::array({"vless", "wireguard"})},
                    {"max_per_user", 2},
                    {"ip_change_limit", 3}});
  }
  if (m == "GET" && path({"client", "dedicated-nodes"})) {
    Value list = Value::array();
    for (const auto& [id, n] : dedicatedNodes_) list.push_back(n);
    return ok(Value{{"nodes", list}});
  }
  if (m == "POST" && path({"client", "dedicated-nodes"})) {
    Value b = body();
    // The offset of 100 keeps new ids clear of the seeded "dn-1": with the counter at 0 the first
    // is "dn-101". The counter is shared, so ids can skip numbers.
    std::string id = "dn-" + std::to_string(++counter_ + 100);
    Value n = Value{{"id", id},
                    {"status", "creating"},
                    {"progress_step", "allocating"},
                    {"region_id", str(b, "region_id")},
                    {"protocol", str(b, "protocol").empty() ? "vless" : str(b, "protocol")},
                    {"ip_changes_remaining", 3},
                    {"traffic_quota_bytes", 536870912000LL},
                    {"traffic_used_bytes", 0},
                    {"traffic_exhausted", false}};
    // Stored as well as returned, so later list and detail requests find it. It stays "creating"
    // until a replace-ip or delete request changes its status.
    dedicatedNodes_[id] = n;
    return ok(Value{{"node", n}}, 201);
  }
  if (path({"client", "dedicated-nodes", "*"}) || path({"client", "dedicated-nodes", "*", "replace-ip"})) {
    auto it = dedicatedNodes_.find(seg[2]);
    if (it == dedicatedNodes_.end()) return fail(404, "dedicated node not found", "DEDICATED_NODE_NOT_FOUND");
    if (m == "GET" && seg.size() == 3) return ok(Value{{"node", it->second}});
    if (m == "POST" && seg.size() == 4) {
      it->second["status"] = "replacing";
      // Counts down and stops at zero: 3, 2, 1, 0, 0. A request at zero still succeeds and sets
      // the status. The explicit int64_t is needed because the literal 0 is an int and std::max
      // wants both arguments of one type.
      it->second["ip_changes_remaining"] = std::max<int64_t>(0, it->second["ip_changes_remaining"].get<int64_t>() - 1);
      return ok(Value{{"node", it->second}});
    }
    if (m == "DELETE" && seg.size() == 3) {
      // Unlike devices and messages, the node is only marked and stays in the map, so a client can
      // still fetch it and see "deleting".
      it->second["status"] = "deleting";
      return ok(Value{{"node", it->second}});
    }
  }

  // Diagnostics.
  if (m == "POST" && path({"client", "diagnostics"})) {
    bool hasFile = false;
    // One part named "file" with content is enough, whatever else was uploaded. An empty file
    // counts as missing.
    for (const auto& p : r.parts) hasFile = hasFile || (p.name == "file" && !p.content.empty());
    if (!hasFile) return fail(400, "missing file", "DIAGNOSTICS_INVALID_FILE");
    // Adding 4000 gives a four-digit code for the first 5999 counter values: with the counter at 0
    // the first is "D-4001". Neither the code nor the upload is kept.
    return ok(Value{{"code", "D-" + std::to_string(4000 + ++counter_)}, {"expires_at", "2027-01-30T00:00:00Z"}});
  }
  if (m == "POST" && seg.size() == 5 && seg[0] == "client" && seg[1] == "diagnostics" && seg[2] == "requests") {
    // The id is checked before the action, so an unknown id gets the specific error code even with
    // a bad action. A known id with an action other than accept or decline gets the plain 404.
    if (!diagnosticsRequests_.count(seg[3])) return fail(404, "request not found", "DIAGNOSTICS_REQUEST_NOT_FOUND");
    if (seg[4] != "accept" && seg[4] != "decline") return fail(404, "not found");
    return ok(Value{{"id", seg[3]}, {"status", seg[4] == "accept" ? "accepted" : "declined"}});
  }

  // Unsupported methods on known paths end here too, so they get 404 and not 405.
  return fail(404, "not found");
}

}  // namespace tavro::standin
