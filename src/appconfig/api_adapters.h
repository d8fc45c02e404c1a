// The API client's pieces as the manager's fetcher and domain merger.
#pragma once

#include <memory>

#include "api/client.h"
#include "api/endpoints.h"
#include "appconfig/manager.h"

namespace tavro::appconfig {

// Fetches through the configuration service of the endpoint table.
class ConfigServiceFetcher final : public Fetcher {
 public:
  explicit ConfigServiceFetcher(api::ConfigService service) : service_(std::move(service)) {}
  base::Result<apirecords::AppConfigResponse> FetchAppConfig(const base::Context& ctx, const std::string& build) override {
    return service_.FetchAppConfig(ctx, build);
  }

 private:
  api::ConfigService service_;
};

// Hands the domains to the API client's base addresses.
class ClientDomainMerger final : public DomainMerger {
 public:
  explicit ClientDomainMerger(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  void MergeDomains(const std::vector<apirecords::APIDomain>& domains) override {
    if (client_) client_->MergeDomains(domains);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace tavro::appconfig
