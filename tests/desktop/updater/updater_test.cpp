// The direct-download updater against a loopback HTTPS peer (the stand-in
// service with its throw-away authority) that is the one allowed download
// host: the URL rules, redirects, size and hash checks, a stalled transfer,
// cancelling, and opening the verified file.
#include "desktop/updater/updater.h"

#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"
#include "test_support/eventually.h"

using tavro::test::Eventually;

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    payload_ = std::string(200000, 'z');
    for (size_t i = 0; i < payload_.size(); i += 97) payload_[i] = static_cast<char>('a' + i % 26);
    serve("/dl/zelmar-vpn_1.2.0_amd64.deb", payload_);
  }

  std::unique_ptr<Updater> make(std::function<void(UpdaterOptions&)> edit = {}) {
    UpdaterOptions o;
    o.dir = dir_.File("updates");
    httptransport::TransportConfig cfg;
    cfg.ca_pem = service_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    o.transport = std::make_shared<httptransport::Transport>(cfg);
    o.allowedHost = "127.0.0.1";
    o.allowedPort = service_->Port();
    o.launch = [this](const std::string& path) {
      launched_.push_back(path);
      return launchError_;
    };
    if (edit) edit(o);
    return std::make_unique<Updater>(std::move(o));
  }

  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}/api/v1{}", service_->Port(), path); }

  void serve(const std::string& path, const std::string& body, std::chrono::milliseconds delay = 0ms) {
    standin::Action a;
    a.body = body;
    a.content_type = "application/octet-stream";
    a.delay = delay;
    service_->Always("GET", path, a);
  }

  apirecords::DirectDownload offer(const std::string& path = "/dl/zelmar-vpn_1.2.0_amd64.deb") const {
    return apirecords::DirectDownload{"1.2.0", "120", url(path), sha256Hex(payload_), static_cast<int64_t>(payload_.size())};
  }

  bool exists(const std::string& name) const { return base::FileExists(dir_.File("updates/" + name)); }

  test::TempDir dir_;
  std::unique_ptr<standin::Service> service_;
  std::string payload_;
  std::vector<std::string> launched_;
  base::Error launchError_;
};

TEST_F(UpdaterTest, OnlyHTTPSFromTheDownloadHostWithAFilePathIsAccepted) {
  auto u = make();
  const std::string port = std::to_string(service_->Port());
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {url("/dl/pkg.deb"), true},
      {"  HTTPS://127.0.0.1:" + port + "/dl/pkg.deb ", true},
      {"http://127.0.0.1:" + port + "/dl/pkg.deb", false},
      {"https://localhost:" + port + "/dl/pkg.deb", false},
      {"https://127.0.0.1:8443/dl/pkg.deb", false},
      {"https://127.0.0.1/dl/pkg.deb", false},
      {"https://user@127.0.0.1:" + port + "/dl/pkg.deb", false},
      {"https://127.0.0.1:" + port + "/", false},
      {"https://127.0.0.1:" + port, false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    base::Error e = u->CheckURL(c.url);
    EXPECT_EQ(!e, c.ok) << c.url << ": " << e.Text();
    if (e) {
      EXPECT_EQ(CodeOf(e), "host_not_allowed") << c.url;
    }
  }
  base::Error secret = u->CheckURL("https://user:hunter2@127.0.0.1:" + port + "/dl/pkg.deb");
  EXPECT_EQ(secret.Text().find("hunter2"), std::string::npos) << secret.Text();

  // A refused offer ends in "failed" without a request.
  auto d = offer();
  d.URL = "http://127.0.0.1:" + port + "/dl/pkg.deb";
  auto st = u->Start("1.2.0", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(u->Status(), (UpdateStatus{"failed", "1.2.0", 0, 0, "host_not_allowed"}));
  EXPECT_EQ(service_->Requests().size(), 0u);
}

TEST_F(UpdaterTest, AnOfferThatFailsValidationIsAnInvalidPackage) {
  auto u = make();
  auto bad = [&](std::function<void(apirecords::DirectDownload&)> edit, const std::string& latest = "1.2.0") {
    auto d = offer();
    edit(d);
    return u->Validate(d, latest);
  };
  EXPECT_EQ(u->Validate(std::nullopt, "1.2.0").Text(), "invalid_package: missing");
  EXPECT_EQ(bad([](auto& d) { d.Version = "1.1.9"; }).Text(),
            "invalid_package: version \"1.1.9\" does not match latest \"1.2.0\"");
  EXPECT_EQ(bad([](auto& d) { d.SHA256 = std::string(64, 'A'); }).Text(),
            "invalid_package: sha256 must be 64 lowercase hex characters");
  EXPECT_EQ(bad([](auto& d) { d.SizeBytes = 0; }).Text(), "invalid_package: size_bytes must be positive");
  EXPECT_FALSE(u->Validate(offer(), " 1.2.0 "));
}

TEST_F(UpdaterTest, ADownloadIsVerifiedAndKeptUnderTheOffersSanitisedName) {
  auto u = make();
  auto st = u->Start("1.2.0", offer());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->State, "downloading");
  EXPECT_EQ(st->TotalBytes, static_cast<int64_t>(payload_.size()));
  auto done = u->Wait();
  EXPECT_EQ(done, (UpdateStatus{"ready", "1.2.0", static_cast<int64_t>(payload_.size()), static_cast<int64_t>(payload_.size()), ""}));
  EXPECT_TRUE(exists("zelmar-vpn_1.2.0_amd64.deb"));
  EXPECT_FALSE(exists("zelmar-vpn_1.2.0_amd64.deb.part"));
  // The same offer again is the same download.
  EXPECT_EQ(*u->Start("1.2.0", offer()), done);
  EXPECT_EQ(service_->Count("GET", "/dl/zelmar-vpn_1.2.0_amd64.deb"), 1);

  apirecords::DirectDownload odd = offer();
  odd.URL = url("/dl/pkg%20name;rm.deb");
  EXPECT_EQ(packageFileName(odd), "pkg_20name_rm.deb");
  odd.URL = url("/dl/.hidden");
  odd.Version = "1.2.0 beta/2";
  EXPECT_EQ(packageFileName(odd), "ZelmarVPN-Setup-1.2.0_beta_2");
}

TEST_F(UpdaterTest, FourRedirectsAreFollowedAndAFifthIsRefused) {
  for (int hops : {4, 5}) {
    const std::string prefix = "/r" + std::to_string(hops) + "-";
    for (int i = 0; i < hops; ++i) {
      standin::Action a;
      a.status = 302;
      a.redirect_to = i + 1 < hops ? url(prefix + std::to_string(i + 1)) : url("/dl/zelmar-vpn_1.2.0_amd64.deb");
      service_->Always("GET", prefix + std::to_string(i), a);
    }
    auto u = make();
    ASSERT_TRUE(u->Start("1.2.0", offer(prefix + "0")));
    auto st = u->Wait();
    if (hops == 4) {
      EXPECT_EQ(st.State, "ready") << st.ErrorCode;
    } else {
      EXPECT_EQ(st.State, "failed");
      EXPECT_EQ(st.ErrorCode, "host_not_allowed");
    }
  }
  // A redirect away from the download host is refused.
  standin::Action away;
  away.status = 302;
  away.redirect_to = fmt::format("https://localhost:{}/api/v1/dl/zelmar-vpn_1.2.0_amd64.deb", service_->Port());
  service_->Always("GET", "/away", away);
  auto u = make();
  ASSERT_TRUE(u->Start("1.2.0", offer("/away")));
  EXPECT_EQ(u->Wait().ErrorCode, "host_not_allowed");
}

TEST_F(UpdaterTest, SizeAndHashMismatchesFailAndLeaveNoFile) {
  struct Case {
    std::string body;
    std::string code;
  };
  std::string tampered = payload_;
  tampered[10] ^= 1;
  const Case cases[] = {{payload_ + "x", "size_mismatch"}, {payload_.substr(1), "size_mismatch"},
                        {tampered, "hash_mismatch"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bad-" + std::to_string(++n) + ".deb";
    serve("/dl/" + name, c.body);
    auto u = make();
    ASSERT_TRUE(u->Start("1.2.0", offer("/dl/" + name)));
    auto st = u->Wait();
    EXPECT_EQ(st.State, "failed");
    EXPECT_EQ(st.ErrorCode, c.code) << c.body.size();
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(name + ".part"));
  }
  standin::Action missing;
  missing.status = 404;
  missing.body = "gone";
  service_->Always("GET", "/dl/none.deb", missing);
  auto u = make();
  ASSERT_TRUE(u->Start("1.2.0", offer("/dl/none.deb")));
  EXPECT_EQ(u->Wait().ErrorCode, "http_status");
}

TEST_F(UpdaterTest, AStalledTransferEndsOnItsLimit) {
  serve("/dl/slow.deb", payload_, 60s);
  auto u = make([](UpdaterOptions& o) {
    o.overallTimeout = 1s;
    o.lowSpeedTime = 1s;
  });
  ASSERT_TRUE(u->Start("1.2.0", offer("/dl/slow.deb")));
  auto st = u->Wait();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.ErrorCode, "network");
  EXPECT_FALSE(exists("slow.deb.part"));
  EXPECT_FALSE(exists("slow.deb"));
}

TEST_F(UpdaterTest, CancelEndsTheTransferAndLeavesNoPartialFile) {
  serve("/dl/slow.deb", payload_, 60s);
  auto u = make();
  ASSERT_TRUE(u->Start("1.2.0", offer("/dl/slow.deb")));
  // The partial file exists while the transfer waits.
  ASSERT_TRUE(Eventually([&] { return exists("slow.deb.part"); }));
  // Installing before the file is ready is refused and changes nothing.
  base::Error early = u->Install();
  EXPECT_EQ(CodeOf(early), "not_ready");
  EXPECT_EQ(early.Text(), "not_ready: state downloading");
  EXPECT_EQ(u->Status().State, "downloading");
  auto st = u->Cancel();
  EXPECT_EQ(st.State, "cancelled");
  EXPECT_EQ(st.ErrorCode, "cancelled");
  EXPECT_EQ(u->Wait().State, "cancelled");
  EXPECT_FALSE(exists("slow.deb.part"));
  EXPECT_FALSE(exists("slow.deb"));
  EXPECT_TRUE(launched_.empty());
}

TEST_F(UpdaterTest, InstallReverifiesThenOpensTheVerifiedFileOnce) {
  auto u = make();
  ASSERT_TRUE(u->Start("1.2.0", offer()));
  ASSERT_EQ(u->Wait().State, "ready");
  ASSERT_FALSE(u->Install());
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], dir_.File("updates/zelmar-vpn_1.2.0_amd64.deb"));
  EXPECT_EQ(u->Status().State, "installing");
  EXPECT_EQ(CodeOf(u->Install()), "not_ready");
  EXPECT_EQ(launched_.size(), 1u);

  // A handler that cannot start: "launch_failed", the file stays.
  auto v = make();
  launchError_ = base::Error::New("no such program");
  ASSERT_TRUE(v->Start("1.2.0", offer()));
  ASSERT_EQ(v->Wait().State, "ready");
  EXPECT_EQ(CodeOf(v->Install()), "launch_failed");
  EXPECT_EQ(v->Status().ErrorCode, "launch_failed");
  EXPECT_TRUE(exists("zelmar-vpn_1.2.0_amd64.deb"));

  // A file changed after the download is refused and removed, never opened.
  launchError_ = {};
  auto w = make();
  ASSERT_TRUE(w->Start("1.2.0", offer()));
  ASSERT_EQ(w->Wait().State, "ready");
  std::string changed = payload_;
  changed[0] ^= 1;
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("updates/zelmar-vpn_1.2.0_amd64.deb"), changed));
  EXPECT_EQ(CodeOf(w->Install()), "hash_mismatch");
  EXPECT_EQ(w->Status().State, "failed");
  EXPECT_FALSE(exists("zelmar-vpn_1.2.0_amd64.deb"));
  EXPECT_EQ(launched_.size(), 2u);
}

TEST_F(UpdaterTest, TheUsersActionsAreRecordedWithTheirOutcome) {
  std::vector<std::string> recorded;
  auto u = make([&](UpdaterOptions& o) {
    o.record = [&](const std::string& action, const base::Error& err, const UpdateStatus& status) {
      recorded.push_back(action + " " + status.State + " " + (err ? CodeOf(err) : std::string("-")));
    };
  });
  // No offer: refused before anything starts, and nothing to record.
  auto none = u->UserStart("1.2.0", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "direct update unavailable");
  EXPECT_TRUE(recorded.empty());
  // An early install is refused and recorded.
  auto early = u->UserInstall();
  ASSERT_FALSE(early);
  EXPECT_EQ(CodeOf(early.error()), "not_ready");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].rfind("install ", 0), 0u) << recorded[0];
  // A refused offer still answers the status ("failed").
  apirecords::DirectDownload bad = offer();
  bad.URL = "http://127.0.0.1/dl/pkg.deb";
  auto refused = u->UserStart("1.2.0", bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->State, "failed");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].rfind("start failed ", 0), 0u) << recorded[1];
  EXPECT_NE(recorded[1], "start failed -");

  ASSERT_TRUE(u->UserStart("1.2.0", offer()));
  ASSERT_EQ(u->Wait().State, "ready");
  ASSERT_TRUE(u->UserInstall());
  EXPECT_EQ(recorded.back(), "install installing -");
  const UpdateStatus cancelled = u->UserCancel();
  EXPECT_EQ(recorded.back(), "cancel " + cancelled.State + " -");
  EXPECT_EQ(recorded.size(), 5u);
}

TEST_F(UpdaterTest, ANewerOfferReplacesTheRunningDownload) {
  serve("/dl/slow.deb", payload_, 60s);
  auto u = make();
  ASSERT_TRUE(u->Start("1.2.0", offer("/dl/slow.deb")));
  ASSERT_TRUE(Eventually([&] { return exists("slow.deb.part"); }));
  auto newer = offer();
  newer.Version = "1.2.1";
  auto st = u->Start("1.2.1", newer);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Version, "1.2.1");
  auto done = u->Wait();
  EXPECT_EQ(done.State, "ready");
  EXPECT_EQ(done.Version, "1.2.1");
  EXPECT_EQ(done.ReceivedBytes, static_cast<int64_t>(payload_.size()));
  EXPECT_FALSE(exists("slow.deb.part"));
  EXPECT_TRUE(exists("zelmar-vpn_1.2.0_amd64.deb"));
}

}  // namespace
}  // namespace tavro::desktop
