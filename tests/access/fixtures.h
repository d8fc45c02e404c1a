// Small builders for grouped servers and access contexts.
#pragma once

#include <optional>
#include <string>

#include "access/policy.h"

namespace tavro::access::testing {

inline apirecords::ServerProtocolEntry entry(std::string protocol, std::string nodeID, std::string status = "") {
  apirecords::ServerProtocolEntry e;
  e.Protocol = std::move(protocol);
  e.NodeID = std::move(nodeID);
  e.Status = std::move(status);
  return e;
}

// Schema 1 is the version the policy tests expect to be honoured; they pass 0 or 2 to get a block
// that counts as legacy.
inline apirecords::ServerDisplay display(std::string category, std::string sectionKey = "", std::string title = "",
                                  int64_t schema = 1) {
  apirecords::ServerDisplay d;
  d.SchemaVersion = schema;
  d.Category = std::move(category);
  d.SectionKey = std::move(sectionKey);
  d.SectionTitle = std::move(title);
  return d;
}

// A VLESS server of the given category (empty: no display block).
inline apirecords::GroupedServer server(std::string id, std::string category = "", bool locked = false) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.Locked = locked;
  // The node ID differs from the server ID, so a test can tell which one a function returned:
  // server("a") is reached as "a-vless".
  s.Protocols.push_back(entry("vless", id + "-vless"));
  if (!category.empty()) s.Display = display(category);
  return s;
}

// Rows fill this by position, so reordering fields changes their meaning: Access{true, "full", "",
// {}, true} leaves independent unset and sets shared.
struct Access {
  std::optional<bool> allowed;
  std::string mode;
  std::string reason;
  std::optional<bool> independent;
  std::optional<bool> shared;
  std::optional<bool> prompt;
};

// Without an Access the NetworkAccess member is not assigned, which tests "no access known" apart
// from an access block whose fields are unset.
inline AccessContext context(bool flag, std::optional<Access> a) {
  AccessContext c;
  c.FreeSharedNodesEnabled = flag;
  if (a) {
    apirecords::NetworkAccess na;
    na.Allowed = a->allowed;
    na.Mode = a->mode;
    na.Reason = a->reason;
    na.IndependentNodesAllowed = a->independent;
    na.SharedNodesAllowed = a->shared;
    na.UpgradePromptRequired = a->prompt;
    c.NetworkAccess = na;
  }
  return c;
}

}  // namespace tavro::access::testing
