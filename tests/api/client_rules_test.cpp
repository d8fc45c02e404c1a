// Rules of the client that need no network: base addresses, labels, headers'
// values, escaping, the address store.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdlib.h>
#include <sys/stat.h>

#include "api/base_url_store.h"
#include "api/client.h"
#include "api/client_steps.h"
#include "api/diagnostics.h"
#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/files.h"
#include "httptransport/network_errors.h"
#include "netintel/network_intel_gate.h"
#include "test_support/temp_dir.h"
#include "version/version.h"

namespace tavro::api {
namespace {

// Sets the process-wide channel for one scope. The destructor puts the old channel back and also
// unsets the address override, so a setenv made inside the scope does not reach the next case.
// Nested guards unwind in reverse, each restoring what it found.
class ChannelGuard {
 public:
  explicit ChannelGuard(const std::string& channel) : saved_(version::detail::Values().channel) {
    version::detail::Values().channel = channel;
  }
  ~ChannelGuard() {
    version::detail::Values().channel = saved_;
    ::unsetenv("TAVRO_API_BASE_URL");
  }

 private:
  std::string saved_;
};

// An accepted address comes back in one form: spaces trimmed, scheme in lower case, query and
// fragment dropped, and exactly one slash at the end. Callers can then compare addresses as plain
// strings. A missing scheme, a missing host or a scheme other than http and https is refused.
TEST(BaseURLs, ParseBaseURL) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://api.example.com/api/v1", "https://api.example.com/api/v1/"},
      {"  https://api.example.com/api/v1/  ", "https://api.example.com/api/v1/"},
      {"HTTPS://api.example.com", "https://api.example.com/"},
      {"https://api.example.com/api/v1?x=1#frag", "https://api.example.com/api/v1/"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1/"},
      {"ftp://api.example.com/", nullptr},
      {"api.example.com/api/v1", nullptr},
      {"", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto got = httptransport::parseBaseURL(c.in);
    // A null want means refusal; the value_or texts only make a failure readable.
    if (!c.want) {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    }
  }
  EXPECT_EQ(httptransport::parseBaseURLs({"https://a.test/x", "https://a.test/x/", "bad", "https://b.test"}),
            (std::vector<std::string>{"https://a.test/x/", "https://b.test/"}));
}

// The path is joined below the base whether or not it starts with a slash. Dot segments are
// resolved, so "/client/devices/.." ends at "client/", while an escaped slash stays "%2F" and does
// not split its segment. A path starting with two slashes stays a path on the same host:
// "//other.test/x" does not become a new authority.
TEST(BaseURLs, AppendPathAndPrefix) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://a.test/api/v1/", "/client/config", "https://a.test/api/v1/client/config"},
      {"https://a.test/api/v1/", "client/servers?format=grouped",
       "https://a.test/api/v1/client/servers?format=grouped"},
      {"https://a.test/", "/ping", "https://a.test/ping"},
      {"https://a.test/api/v1/", "/client/config/a%2Fb", "https://a.test/api/v1/client/config/a%2Fb"},
      {"https://a.test/api/v1/", "/client/devices/..", "https://a.test/api/v1/client/"},
      {"https://a.test/api/v1/", "client/./x?q=1", "https://a.test/api/v1/client/x?q=1"},
      {"https://a.test/api/v1/", "//other.test/x", "https://a.test/other.test/x"},
  };
  for (const auto& c : cases) {
    auto got = httptransport::appendPath(c.base, c.path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // An empty base is reported as an error and not joined into a relative address.
  EXPECT_EQ(httptransport::appendPath("", "/x").error().Text(), "missing base URL");
  // Unlike parseBaseURL, this result has no slash at the end. A prefix that is already there is
  // not added twice, and an existing path such as "/edge" is kept in front of it.
  EXPECT_EQ(httptransport::ensureAPIPrefix("https://d.test"), "https://d.test/api/v1");
  EXPECT_EQ(httptransport::ensureAPIPrefix("https://d.test/api/v1/"), "https://d.test/api/v1");
  EXPECT_EQ(httptransport::ensureAPIPrefix("https://d.test/edge/"), "https://d.test/edge/api/v1");
}

TEST(BaseURLs, CandidatesByChannelAndEnvironment) {
  const std::vector<std::string> builtIn = {"https://one.test/api/v1", "https://two.test/api/v1"};
  struct Case {
    const char* channel;
    const char* env;  // nullptr: unset
    std::vector<std::string> wantList;
    bool fatal;
  } cases[] = {
      {"release", "https://override.test/api/v1", {"https://one.test/api/v1/", "https://two.test/api/v1/"}, false},
      {"dev", "https://override.test", {"https://override.test/"}, false},
      {"dev", "not a url", {"https://one.test/api/v1/"}, false},
      {"dev", "http://api.example.com/api/v1", {"https://one.test/api/v1/"}, false},
      {"dev", "http://127.0.0.1:8080/api/v1", {"http://127.0.0.1:8080/api/v1/"}, false},
      {"dev", "http://localhost:8080/api/v1", {"http://localhost:8080/api/v1/"}, false},
      {"dev", nullptr, {"https://one.test/api/v1/", "https://two.test/api/v1/"}, false},
      {"test", nullptr, {}, true},
      {"test", "http://10.0.0.5/api/v1", {}, true},
      {"test", "https://staging.test/api/v1", {"https://staging.test/api/v1/"}, false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the override set by one row is gone before a row that expects
    // none. It must outlive NewClient, which reads both the channel and the variable.
    ChannelGuard g(c.channel);
    if (c.env) ::setenv("TAVRO_API_BASE_URL", c.env, 1);
    auto client = NewClient({netintel::WithNetworkIntelligence(), WithBuiltInBaseURLs(builtIn)});
    if (c.fatal) {
      ASSERT_FALSE(client) << c.channel << " " << (c.env ? c.env : "");
      EXPECT_EQ(client.error().Text(), kTestChannelNoAddress);
      // A fatal row has no client whose addresses could be checked.
      continue;
    }
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->BaseURLs(), c.wantList) << c.channel << " " << (c.env ? c.env : "");
  }
}

// Merged domains go behind the built-in address, ordered by their number and not by their place in
// the input.
TEST(BaseURLs, MergeDomainsAndAttemptOrder) {
  ChannelGuard g("dev");
  auto c = NewClient({netintel::WithNetworkIntelligence(), WithBuiltInBaseURLs({"https://one.test/api/v1"})});
  ASSERT_TRUE(c);
  Client& client = **c;
  EXPECT_EQ(detail::ClientSteps::BaseURLAttemptOrder(client), std::vector<int>{0});
  // Four of the six entries add nothing or repeat: the plain http one and the blank one are
  // dropped, one.test is already built in, and the second early.test equals the first once the API
  // prefix is added. What remains is early.test with 10, then late.test with 30, although
  // late.test was given first.
  client.MergeDomains({{"https://late.test", "", 30},
                       {"http://plain.test", "", 1},
                       {"https://early.test", "", 10},
                       {"https://one.test/api/v1/", "", 5},
                       {"  ", "", 0},
                       {"https://early.test/api/v1", "", 11}});
  EXPECT_EQ(client.BaseURLs(), (std::vector<std::string>{"https://one.test/api/v1/", "https://early.test/api/v1/",
                                                         "https://late.test/api/v1/"}));
  // Index 1 worked, so it moves to the front of the attempt order and the others keep their order:
  // 0, 1, 2 becomes 1, 0, 2. The address list itself is not reordered; only the active address
  // changes.
  detail::ClientSteps::MarkWorkingAfterRequest(client, 1, false);
  EXPECT_EQ(detail::ClientSteps::BaseURLAttemptOrder(client), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(client.ActiveBaseURL(), "https://early.test/api/v1/");

  // Nested in the dev guard, so it is destroyed first and puts "dev" back before the outer guard
  // restores the original channel.
  ChannelGuard t("test");
  ::setenv("TAVRO_API_BASE_URL", "https://staging.test/api/v1", 1);
  auto testClient = NewClient({netintel::WithNetworkIntelligence(), });
  ASSERT_TRUE(testClient);
  (*testClient)->MergeDomains({{"https://extra.test", "", 1}});
  // The merge must not widen the list here: a client on the test channel keeps to the override it
  // was given.
  EXPECT_EQ((*testClient)->BaseURLs().size(), 1u);
}

TEST(Construction, OptionsDefaultsAndOrder) {
  ChannelGuard g("dev");
  ::unsetenv("TAVRO_API_BASE_URL");
  // Nothing set: the built-in addresses, a transport, the system source and
  // the open gate.
  auto plain = NewClient(ClientOptions{});
  ASSERT_TRUE(plain) << plain.error().Text();
  // With no override on dev, the whole built-in list is used in its normalised form.
  EXPECT_EQ((*plain)->BaseURLs(), httptransport::parseBaseURLs(BuiltInBaseURLs()));
  EXPECT_NE((*plain)->transport(), nullptr);
  EXPECT_NE(detail::ClientSteps::NetworkSource(**plain), nullptr);
  // An Error that converts to false means no error, so the default gate lets the request through.
  EXPECT_FALSE((*plain)->gate().CheckNetwork(Context()));

  // Option functions run in order, so a later one of the same member wins;
  // an absent transport or source still gets the default.
  std::vector<std::string> gateSaw;
  // The two address options show the folding: the second replaces the first and is not appended to
  // it. The null transport and null source must not remove the defaults, since the client would
  // then have nothing to send with.
  auto folded = NewClient({WithBuiltInBaseURLs({"https://one.test/api/v1"}),
                           WithBuiltInBaseURLs({"https://two.test/api/v1"}), WithTransport(nullptr),
                           WithNetworkStatus(nullptr), WithNetworkGate([&](Client& c) {
                             // Records what the client looks like when the gate is made. The
                             // address list must already be final here, so that a gate can read it
                             // while being built.
                             gateSaw = c.BaseURLs();
                             return NewOpenGate();
                           })});
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ((*folded)->BaseURLs(), std::vector<std::string>{"https://two.test/api/v1/"});
  EXPECT_EQ(gateSaw, std::vector<std::string>{"https://two.test/api/v1/"});
  EXPECT_NE((*folded)->transport(), nullptr);
  EXPECT_NE(detail::ClientSteps::NetworkSource(**folded), nullptr);
}

// Labels must not carry IDs or queries. The segment after a known collection becomes {id} and
// anything behind it is dropped, so "messages/m1/read" ends at {id}, while the fixed route
// "read-all" is kept as it is. An unlisted route collapses to {route}, and a path without the API
// prefix gets it, so both spellings share one label.
TEST(Labels, ReportingRoute) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/v1/client/servers?format=grouped", "/api/v1/client/servers"},
      {"/api/v1/client/config/de-fra-1", "/api/v1/client/config/{id}"},
      {"/api/v1/client/messages/read-all", "/api/v1/client/messages/read-all"},
      {"/api/v1/client/messages/m1/read", "/api/v1/client/messages/{id}"},
      {"/api/v1/client/diagnostics/requests/r1/accept", "/api/v1/client/diagnostics/requests/{id}"},
      {"/api/v1/client/dedicated-nodes/dn-1", "/api/v1/{route}"},
      {"/api/v1/client/register", "/api/v1/client/register"},
      {"/api/v1/client/session/renew", "/api/v1/client/session/renew"},
      {"/client/plans", "/api/v1/client/plans"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportingRoute(c.path), c.want) << c.path;
}

TEST(Labels, SwitchReason) {
  apirecords::APIError gateway;
  gateway.StatusCode = 502;
  // Every error has the same text "x", so the reason can come only from the attached failure kind
  // and not from the message.
  auto withKind = [](httptransport::TransportFailureKind k) {
    httptransport::TransportFailure f;
    f.kind = k;
    return base::MakeError("x", {}, f);
  };
  EXPECT_EQ(reportingSwitchReason(gateway.AsError()), "http_5xx");
  EXPECT_EQ(reportingSwitchReason(withKind(httptransport::TransportFailureKind::kDNS)), "dns");
  EXPECT_EQ(reportingSwitchReason(withKind(httptransport::TransportFailureKind::kTLSRecordHeader)), "tls");
  EXPECT_EQ(reportingSwitchReason(withKind(httptransport::TransportFailureKind::kTimeout)), "timeout");
  // The deadline error is wrapped here, so it must be found through the chain and not by comparing
  // the outer error.
  EXPECT_EQ(reportingSwitchReason(base::Wrap(base::ErrDeadlineExceeded, "get: ")), "timeout");
  // A connect failure with no system error number shares the "tls" label; the dial below has the
  // same kind, and its number alone changes the result.
  EXPECT_EQ(reportingSwitchReason(withKind(httptransport::TransportFailureKind::kConnect)), "tls");
  // A dial that the kernel ends with ETIMEDOUT is a time-out, as IsTimeoutError says.
  httptransport::TransportFailure timedOutDial;
  timedOutDial.kind = httptransport::TransportFailureKind::kConnect;
  timedOutDial.op = "dial";
  // This number decides: kConnect alone gives "tls", kConnect with ETIMEDOUT gives "timeout".
  timedOutDial.os_errno = ETIMEDOUT;
  const Error dialErr = base::MakeError("dial tcp: connection timed out", {}, timedOutDial);
  EXPECT_TRUE(httptransport::IsTimeoutError(dialErr));
  EXPECT_EQ(reportingSwitchReason(dialErr), "timeout");
}

// Tags are trimmed and compared without regard to case, so " ZH-Hans " gives the same value as
// "zh". The match is on known tags and not on the prefix: "zh-tw" falls back to "en", as do "de"
// and an empty tag.
TEST(Headers, LanguageCapabilitiesAnchor) {
  struct Case {
    const char* in;
    const char* want;
  } langs[] = {{"zh", "zh-CN,zh;q=0.9,en;q=0.8"},
               {" ZH-Hans ", "zh-CN,zh;q=0.9,en;q=0.8"},
               {"zh-tw", "en"},
               {"ar", "ar,en;q=0.8"},
               {"fa", "fa,en;q=0.8"},
               {"tr", "tr,en;q=0.8"},
               {"de", "en"},
               {"", "en"}};
  for (const auto& c : langs) EXPECT_EQ(AcceptLanguageFor(c.in), c.want) << c.in;

  // Entries are split at commas, blanks dropped and repeats removed, keeping the first place of
  // each: "a,b", "b", " ", "c" gives a, b, c.
  EXPECT_EQ(normalizeCapabilities({"a,b", "b", " ", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  auto client = NewClient({netintel::WithNetworkIntelligence(), WithBuiltInBaseURLs({"https://one.test/api/v1"})});
  ASSERT_TRUE(client);
  (*client)->SetCapabilities({"a,b", "b", " ", "c"});
  EXPECT_EQ(detail::ClientSteps::CapabilityHeader(**client), "a, b, c");
  (*client)->SetCapabilities({});
  httptransport::HTTPHeaders h;
  // A false Error means success. With no capabilities, no language set and no device ID provider,
  // the three headers are left out altogether and not sent with empty values.
  ASSERT_FALSE(detail::ClientSteps::SetContractHeaders(**client, Context(), h));
  EXPECT_FALSE(h.Has("X-Client-Capabilities"));
  EXPECT_FALSE(h.Has("Accept-Language"));
  EXPECT_FALSE(h.Has("X-Device-ID"));

  auto failing = NewClient({netintel::WithNetworkIntelligence(), WithBuiltInBaseURLs({"https://one.test/api/v1"}),
                            WithDeviceIDProvider([](const Context&) -> Result<std::string> {
                              return base::Fail(Error::New("disk gone"));
                            })});
  // A provider that fails stops the headers with an error, so the request does not go out merely
  // lacking its device ID. The cause stays readable behind the added prefix.
  Error e = detail::ClientSteps::SetContractHeaders(**failing, Context(), h);
  EXPECT_EQ(e.Text(), "load client device ID: disk gone");

  EXPECT_EQ(DeviceAnchor(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DeviceAnchor("abc"), DeviceAnchor("abc"));
  // Another ID in between changes nothing for the first.
  const std::string abc = DeviceAnchor("abc");
  // The literal pins the result for a given ID; a changed derivation would give existing devices a
  // different anchor and fails here.
  EXPECT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(DeviceAnchor("abd"), abc);
  EXPECT_EQ(DeviceAnchor("abc"), abc);
}

TEST(Escaping, PathQueryAndRequestIDs) {
  // A slash must be escaped, or an ID holding one would turn into two path segments. The next case
  // lists characters that stay as they are, and the one after shows that other text is escaped
  // byte by byte as UTF-8.
  EXPECT_EQ(httptransport::PathEscape("a/b c;d,e?f"), "a%2Fb%20c%3Bd%2Ce%3Ff");
  EXPECT_EQ(httptransport::PathEscape("A-z_0.9~:@&=+$"), "A-z_0.9~:@&=+$");
  EXPECT_EQ(httptransport::PathEscape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(httptransport::withQuery("/p", {}), "/p");
  // Keys come out sorted, so the same parameters always give the same string. In a query a space
  // becomes "+", whereas PathEscape writes "%20".
  EXPECT_EQ(httptransport::withQuery("/p", {{"b", "x y"}, {"a", "1&2"}}), "/p?a=1%262&b=x+y");
  // With an identity given, an empty build is still sent as "build="; with an empty identity, as
  // in the next check, only the build appears.
  EXPECT_EQ(ClientAppConfig({.Platform = "linux", .Product = "tavro", .AppVersion = "1.1.7"}, "").Path,
            "/client/config?app_version=1.1.7&build=&platform=linux&product=tavro");
  EXPECT_EQ(ClientAppConfig({}, "42").Path, "/client/config?build=42");
  EXPECT_EQ(ClientMessages("", 0).Path, "/client/messages");
  EXPECT_TRUE(ClientMessages("", 0).RequiresAuth);
  // The accepted IDs mark the edges: 8 and 64 characters, with letters, digits and ". _ : -". The
  // refused ones are 7 and 65 characters long, or hold a space or a slash.
  for (const std::string& ok : {std::string("abcdefgh"), std::string("A1.b_c:d-e"), std::string(64, 'x')}) {
    EXPECT_TRUE(validRequestID(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string("abcdefg"), std::string("abc defgh"), std::string("abc/defgh"), std::string(65, 'x')}) {
    EXPECT_FALSE(validRequestID(bad)) << bad;
  }
}

// Each With call returns a changed copy, so a shared endpoint can be adapted for one request. Here
// f replaces A and adds B and a timeout, while e still has its single header.
TEST(Endpoints, WithHeaderCopies) {
  Endpoint e;
  e.Headers = {{"A", "1"}};
  Endpoint f = e.WithHeader("A", "2").WithHeader("B", "3").WithTimeout(std::chrono::seconds(15));
  EXPECT_EQ(e.Headers.at("A"), "1");
  EXPECT_EQ(e.Headers.size(), 1u);
  EXPECT_EQ(f.Headers.at("A"), "2");
  EXPECT_EQ(f.Headers.at("B"), "3");
  EXPECT_EQ(f.Timeout, std::chrono::seconds(15));
}

// The limit counts characters and not bytes: two characters of "h\xC3\xA9llo" take three bytes,
// and the two-byte letter is never cut in half.
TEST(Text, TruncateCharacters) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"ab", 5, "ab"},
      {"a\xFF", 5, "a\xEF\xBF\xBD"},  // invalid bytes become U+FFFD even when short
  };
  for (const auto& c : cases) EXPECT_EQ(truncateCharacters(c.in, c.n), c.want);
}

TEST(BaseURLStoreFile, LoadAndSave) {
  test::TempDir dir;
  // The folder does not exist yet, so the first load must answer with an empty string and the
  // first save must create it.
  std::string data = dir.File("data");
  fileBaseURLStore store(data);
  EXPECT_EQ(store.LoadBaseURL(), "");
  store.SaveBaseURL("  https://two.test/api/v1/ ");
  auto text = base::ReadFile(base::JoinPath(data, "api-base-url.txt"));
  ASSERT_TRUE(text);
  // The address is trimmed and stored with a newline at the end, which loading takes off again.
  EXPECT_EQ(*text, "https://two.test/api/v1/\n");
  EXPECT_EQ(store.LoadBaseURL(), "https://two.test/api/v1/");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask leaves only the permission bits. Folder and file are both open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(base::JoinPath(data, "api-base-url.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that cannot be made: nothing is written and nothing fails.
  ASSERT_FALSE(base::WriteFileAtomic(dir.File("plain"), "x"));
  // "plain" is a regular file, so no folder can be made below it, even by a privileged user.
  // Saving returns nothing, so a lost save shows only as an empty load.
  fileBaseURLStore blocked(dir.File("plain") + "/sub");
  blocked.SaveBaseURL("https://x.test/");
  EXPECT_EQ(blocked.LoadBaseURL(), "");
}

}  // namespace
}  // namespace tavro::api
