// A client wired to the stand-in service over HTTPS on loopback, with hooks
// that tests can steer and observers that record what they hear.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "apirecords/errors.h"
#include "netintel/network_intel_gate.h"
#include "standin_service.h"

namespace tavro::api::testing {

// Every method locks mu_, so a test may read the store while a client saves into it from another
// thread.
class MemoryStore : public BaseURLStore {
 public:
  std::string LoadBaseURL() override {
    std::lock_guard l(mu_);
    return stored_;
  }
  void SaveBaseURL(const std::string& url) override {
    std::lock_guard l(mu_);
    stored_ = url;
    // Counts each save, even one that writes the address already held; Set() leaves the count
    // alone, so a test can seed an address and still see exactly what the client saved.
    saves_++;
  }
  void Set(const std::string& s) {
    std::lock_guard l(mu_);
    stored_ = s;
  }
  std::string Stored() {
    std::lock_guard l(mu_);
    return stored_;
  }
  int Saves() {
    std::lock_guard l(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  std::string stored_;
  int saves_ = 0;
};

struct Switch {
  int from, to;
  std::string reason;
  // Lets whole vectors of switches be compared with EXPECT_EQ.
  bool operator==(const Switch&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints (0,1,dns) and
// not raw bytes. It must stay in the namespace of Switch.
inline void PrintTo(const Switch& s, std::ostream* os) {
  *os << "(" << s.from << "," << s.to << "," << s.reason << ")";
}

class ClientFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-ada-1";
  static constexpr const char* kDeviceID = "9b2f1c8e-3d4a-4e5f-8a6b-7c8d9e0f1a2b";

  // The order matters: the variable goes before a client can read it, and the service starts
  // before the transport, which needs its CA certificate, and before the client, which needs its
  // addresses.
  void SetUp() override {
    ::unsetenv("TAVRO_API_BASE_URL");
    standin::Options o;
    o.listeners = 3;
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    transport_ = std::make_shared<httptransport::Transport>(cfg);
    tokenFn_ = [](const Context&) -> Result<std::string> { return std::string(kToken); };
    client_ = MakeClient(3);
  }

  // Gives the new client an empty store and empty records, while the transport, token function and
  // generation carry over. SetUp opens three listeners, so addresses may be at most 3.
  std::shared_ptr<Client> MakeClient(int addresses) {
    store_ = std::make_shared<MemoryStore>();
    {
      std::lock_guard l(mu_);
      switches_.clear();
      observations_.clear();
    }
    std::vector<std::string> bases;
    for (int i = 0; i < addresses; i++) bases.push_back(svc_->BaseURL(i));
    auto c = NewClient({netintel::WithNetworkIntelligence(), 
        WithDeviceIDProvider([](const Context&) -> Result<std::string> { return std::string(kDeviceID); }),
        WithContextRequestObserver([this](const Context&, const RequestObservation& o) {
          std::lock_guard l(mu_);
          observations_.push_back(o);
        }),
        WithDomainSwitchObserver([this](int from, int to, const std::string& reason) {
          std::lock_guard l(mu_);
          switches_.push_back(Switch{from, to, reason});
        }),
        WithTokenProvider([this](const Context& ctx) { return tokenFn_(ctx); }),
        WithBaseURLStore(store_),
        WithGenerationProvider([this] { return generation_.load(); }),
        WithTransport(transport_),
        WithBuiltInBaseURLs(bases),
    });
    EXPECT_TRUE(c) << c.error().Text();
    c.value()->SetAcceptLanguage("en");
    return *c;
  }

  // Returns a copy taken under the lock, so the caller can walk it while the observers go on
  // appending.
  std::vector<Switch> Switches() {
    std::lock_guard l(mu_);
    return switches_;
  }
  std::vector<RequestObservation> Observations() {
    std::lock_guard l(mu_);
    return observations_;
  }

  std::unique_ptr<standin::Service> svc_;
  std::shared_ptr<httptransport::Transport> transport_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Client> client_;
  // Atomic because a service hook may raise it while a request is in flight.
  std::atomic<uint64_t> generation_{1};
  // Looked up through the fixture at each call, so a test can replace it after the client is
  // built. No lock guards it: assign it only between requests.
  std::function<Result<std::string>(const Context&)> tokenFn_;
  std::mutex mu_;
  std::vector<Switch> switches_;
  std::vector<RequestObservation> observations_;
};

}  // namespace tavro::api::testing
