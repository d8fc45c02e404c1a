// A whole App against both stand-ins: the stand-in service on loopback HTTPS
// (a throw-away CA that only this App's transport trusts) and the stand-in
// daemon on its Unix socket.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "httptransport/transport.h"
#include "standin_service.h"
#include "test_support/eventually.h"

namespace tavro::desktop {

struct ServiceEnv {
  explicit ServiceEnv(std::string scenario = "{}", bool fakeClock = false) {
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    svc = std::move(*s);
    ::setenv("TAVRO_API_BASE_URL", svc->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    daemon_fixture::AppWithDaemon::Options o;
    o.fakeClock = fakeClock;
    o.scenario = std::move(scenario);
    o.apiTransport = std::make_shared<httptransport::Transport>(cfg);
    fx = std::make_unique<daemon_fixture::AppWithDaemon>(o);
  }
  ~ServiceEnv() {
    fx.reset();
    ::unsetenv("TAVRO_API_BASE_URL");
  }
  App& app() { return fx->app(); }

  // Requests the service received for one path.
  std::vector<standin::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<standin::RecordedRequest> out;
    for (auto& q : svc->Requests()) {
      if (q.path == path) out.push_back(std::move(q));
    }
    return out;
  }

  std::unique_ptr<standin::Service> svc;
  std::unique_ptr<daemon_fixture::AppWithDaemon> fx;
};

using ::tavro::test::Eventually;

}  // namespace tavro::desktop
