/*
 * Checks how a failed service reply becomes an Error and how callers classify it afterwards. A
 * status, optional headers and a raw body go into decodeAPIError, AsAPIError takes the record back
 * out of the error chain, and predicates then judge either that record or the whole chain.
 * Transport and network-status failures run through the same chain predicates, which keeps replies
 * the service did send apart from requests that failed on the way. The larger checks are tables,
 * so a new rule is normally added as a row next to its near misses.
 */
#include "apirecords/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "httptransport/transport_error.h"
#include "base/context.h"
#include "base/json.h"
#include "httptransport/network_errors.h"
#include "networkstatus/network_status.h"

namespace tavro::apirecords {
namespace {

using base::Error;

// One reply with the record it must decode to. The last two members default to zero, so rows that
// leave them out still assert that no device counts appear.
struct DecodeCase {
  const char* name;
  int64_t status;
  // An empty text is a third state: a header list is passed but holds no retry-after entry.
  std::optional<std::string> retryAfterHeader;  // nullopt: no headers at all
  std::string body;
  int64_t wantRetryAfter;
  std::string wantErrorText;
  std::string wantCode;
  // The full text of the returned Error, including the status prefix, whereas wantErrorText is
  // just the body's error member.
  std::string wantText;
  int64_t wantDeviceLimit = 0;
  int64_t wantActiveCount = 0;
};

// Two precedences are pinned here. A non-zero retry_after in the body beats the header, even when
// negative: -5 with header 5 stays -5, while 0 or null with a header gives the header's value. The
// text after the status takes code first, then error, then message, trimmed: " X1 " becomes
// "status 400: X1". A member of the wrong type is skipped without losing its neighbours, and a
// body that is no JSON object still yields a record with the status.
const DecodeCase kDecodeCases[] = {
    {"html page", 502, "", "<html><body>Bad Gateway</body></html>", 0, "", "", "api error: status 502"},
    {"empty body", 500, std::nullopt, "", 0, "", "", "api error: status 500"},
    {"retry_after string", 429, std::nullopt, R"({"error":"rate limited","retry_after":"30"})", 30, "rate limited", "",
     "api error: status 429: rate limited"},
    {"body zero, header decides", 429, "12", R"({"retry_after":0})", 12, "", "", "api error: status 429"},
    {"header padded", 429, "  12 ", R"({})", 12, "", "", "api error: status 429"},
    {"header date form", 429, "Wed, 21 Oct 2026 07:28:00 GMT", R"({})", 0, "", "", "api error: status 429"},
    {"header negative", 429, "-4", R"({})", 0, "", "", "api error: status 429"},
    {"header ignored without headers", 429, std::nullopt, R"({})", 0, "", "", "api error: status 429"},
    {"float truncates", 429, "99", R"({"retry_after":7.9})", 7, "", "", "api error: status 429"},
    {"null lets header decide", 429, "5", R"({"retry_after":null})", 5, "", "", "api error: status 429"},
    {"negative body wins", 429, "5", R"({"retry_after":-5})", -5, "", "", "api error: status 429"},
    {"quoted fraction is zero", 429, "", R"({"retry_after":"7.5"})", 0, "", "", "api error: status 429"},
    {"bool is zero", 429, "", R"({"retry_after":true})", 0, "", "", "api error: status 429"},
    {"huge float is zero", 429, "", R"({"retry_after":1e300})", 0, "", "", "api error: status 429"},
    {"beyond 2^63 is zero", 429, "", R"({"retry_after":9223372036854775808})", 0, "", "", "api error: status 429"},
    {"exponent", 429, "", R"({"retry_after":1e3})", 1000, "", "", "api error: status 429"},
    {"code is the detail", 403, std::nullopt,
     R"({"code":"DEVICE_LIMIT","error":"device_limit_exceeded","device_limit":3,"active_count":"4"})", 0,
     "device_limit_exceeded", "DEVICE_LIMIT", "api error: status 403: DEVICE_LIMIT", 3, 4},
    {"message is the last resort", 400, std::nullopt, R"({"message":"  bad request  "})", 0, "", "",
     "api error: status 400: bad request"},
    {"wrong-typed member keeps the others", 400, std::nullopt, R"({"error":5,"code":" X1 ","Message":"m"})", 0, "",
     "X1", "api error: status 400: X1"},
    {"member names fold case", 409, std::nullopt, R"({"ERROR":"email_login_required"})", 0, "email_login_required", "",
     "api error: status 409: email_login_required"},
    {"array body", 400, std::nullopt, R"(["error"])", 0, "", "", "api error: status 400"},
    {"invalid utf-8", 400, std::nullopt, "{\"error\":\"bad \xff\"}", 0, "bad \xEF\xBF\xBD", "",
     "api error: status 400: bad \xEF\xBF\xBD"},
};

class DecodeAPIErrorTest : public testing::TestWithParam<DecodeCase> {};

// Runs once per row of kDecodeCases. No row uses status 401, because that status adds the
// ErrUnauthorized sentinel and would break the shared expectations at the end.
TEST_P(DecodeAPIErrorTest, ReadsStatusBodyAndRetryAfter) {
  const DecodeCase& c = GetParam();
  // Another entry comes first, so the lookup has to search the list by name instead of taking the
  // front element.
  HeaderList headers{{"Content-Type", "application/json"}};
  if (c.retryAfterHeader && !c.retryAfterHeader->empty()) headers.push_back({"retry-after", *c.retryAfterHeader});
  // A null pointer stands for a reply without headers and must be accepted.
  Error err = decodeAPIError(c.status, c.retryAfterHeader ? &headers : nullptr, c.body);
  ASSERT_TRUE(err);
  const auto eFound = AsAPIError(err);
  const bool ok = eFound.has_value();
  // The fallback record lets e be built before the assertion below runs; dereferencing an empty
  // optional here would be undefined behaviour.
  const auto e = eFound.value_or(apirecords::APIError{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.StatusCode, c.status);
  EXPECT_EQ(e.RetryAfter, c.wantRetryAfter);
  EXPECT_EQ(e.ErrorText, c.wantErrorText);
  EXPECT_EQ(e.Code, c.wantCode);
  EXPECT_EQ(e.DeviceLimit, c.wantDeviceLimit);
  EXPECT_EQ(e.ActiveCount, c.wantActiveCount);
  // Raw keeps the body byte for byte, even where decoding changes the text: in the invalid UTF-8
  // row ErrorText holds the replacement character while Raw still holds the 0xff byte.
  EXPECT_EQ(e.Raw, c.body);
  EXPECT_EQ(err.Text(), c.wantText);
  EXPECT_FALSE(Is(err, ErrUnauthorized));
  EXPECT_FALSE(IsNetworkError(err)) << "the service answered";
}

// The last argument turns each row's name into the test's suffix, so a failure shows which row
// broke.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeAPIErrorTest, testing::ValuesIn(kDecodeCases), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest accepts just letters, digits and underscores in these names, so "beyond 2^63 is
  // zero" becomes "beyond_2_63_is_zero". Names must also stay unique after the replacement. The
  // cast is needed because isalnum is undefined for negative char values.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Markup from a proxy must not be mistaken for a service message: the record exists, but its code,
// error and message stay empty.
TEST(DecodeAPIError, HtmlReplyHasNoBusinessCode) {
  const auto eFound = AsAPIError(decodeAPIError(502, nullptr, "<html>oops</html>"));
  const bool ok = eFound.has_value();
  const auto e = eFound.value_or(apirecords::APIError{});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(e.HasBusinessCode());
  EXPECT_TRUE(e.Message.empty());
}

// A 401 yields a chain with the sentinel's text in front of the record's. The reason is trimmed
// but keeps its letter case in the text, while the session check compares it without regard to
// case. Wrapping the error again must hide neither the sentinel nor the record.
TEST(DecodeAPIError, UnauthorizedWrapsSentinelAndRecord) {
  Error err = decodeAPIError(401, nullptr, R"({"error":"  Invalid Or Expired TOKEN "})");
  EXPECT_EQ(err.Text(), "unauthorized: api error: status 401: Invalid Or Expired TOKEN");
  EXPECT_TRUE(Is(err, ErrUnauthorized));
  EXPECT_TRUE(IsSessionInvalid(err));
  EXPECT_TRUE(IsSessionInvalid(base::Wrap(err, "renew: ")));
  EXPECT_FALSE(IsNetworkError(err));
  const auto eFound = AsAPIError(err);
  const bool ok = eFound.has_value();
  const auto e = eFound.value_or(apirecords::APIError{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.StatusCode, 401);

  // The same words under 403 do not end the session; the status and the text must both match.
  Error forbidden = decodeAPIError(403, nullptr, R"({"error":"invalid or expired token"})");
  EXPECT_FALSE(IsSessionInvalid(forbidden));
  EXPECT_FALSE(Is(forbidden, ErrUnauthorized));
}

// The input is a JSON value as written in the body, so a string includes its quotes.
struct RawIntCase {
  std::string raw;
  int64_t want;
};

// Unquoted numbers are truncated toward zero (12.9 gives 12, -3.7 gives -3), but quoted ones must
// be whole, so "7.5" in quotes gives 0. Anything unreadable or out of range gives 0 instead of
// clamping: 9223372036854775808 is one above the int64 maximum, and -9.3e18 lies below the minimum
// of about -9.22e18, while -9.2e18 still fits.
TEST(RawInt, LenientForms) {
  const RawIntCase cases[] = {
      {"", 0},
      {"  null ", 0},
      {"42", 42},
      {"-17", -17},
      {"+8", 8},
      {"12.9", 12},
      {"-3.7", -3},
      {"1e3", 1000},
      {"\"30\"", 30},
      {"\"-2\"", -2},
      {"\"7.5\"", 0},
      {"\"word\"", 0},
      {"true", 0},
      {"{}", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"9.3e18", 0},
      {"-9.3e18", 0},
      {"-9.2e18", -9200000000000000000LL},
      {"1e400", 0},
      {"inf", 0},
      {"nan", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rawInt(c.raw), c.want) << c.raw;
}

// Pairs a reply with one member predicate of the record. The name is kept as text because a member
// pointer cannot be printed usefully in a failure message.
struct PredicateCase {
  int64_t status;
  const char* body;
  const char* predicate;
  bool (APIError::*fn)() const;
  bool want;
};

// Expands to two initialisers, so P(IsNotFound) fills both predicate and fn, and the printed name
// cannot drift from the function called. It is undefined again after the table because the name is
// so short.
#define P(name) #name, &APIError::name

// Each rule differs in what it reads. IsDeviceLimitExceeded looks at the error member under any
// status tried here and ignores the same word in code, whereas IsNodeOffline wants its code
// together with 503. IsPermanentClientError holds at both ends of 400 to 499 but not for 429,
// which can be retried. HasBusinessCode accepts code or error, not a lone message.
const PredicateCase kPredicateCases[] = {
    {401, R"({"error":"invalid or expired token"})", P(IsSessionInvalid), true},
    {403, R"({"error":"invalid or expired token"})", P(IsSessionInvalid), false},
    {401, R"({"error":"authorization header required"})", P(IsAuthHeaderRequired), true},
    {401, R"({"error":" Invalid Authorization Header Format"})", P(IsAuthHeaderRequired), true},
    {400, R"({"error":"authorization header required"})", P(IsAuthHeaderRequired), false},
    {402, R"({"error":"traffic_exceeded"})", P(IsTrafficExceeded), true},
    {200, R"({"code":"traffic_exceeded"})", P(IsTrafficExceeded), true},
    {403, R"({"code":"TRAFFIC"})", P(IsTrafficExceeded), false},
    {403, R"({"code":"fair_use_throttled"})", P(IsFairUseThrottled), true},
    {429, R"({"code":"FAIR_USE_THROTTLED"})", P(IsFairUseThrottled), false},
    {403, R"({"error":"Upgrade Required"})", P(IsUpgradeRequired), true},
    {403, R"({"error":"upgrade_required"})", P(IsUpgradeRequired), false},
    {409, R"({"error":"email_login_required"})", P(IsEmailLoginRequired), true},
    {403, R"({"error":"email_login_required"})", P(IsEmailLoginRequired), false},
    {403, R"({"error":"session_renew_not_allowed"})", P(IsSessionRenewNotAllowed), true},
    {409, R"({"error":"session_renew_not_allowed"})", P(IsSessionRenewNotAllowed), false},
    {403, R"({"error":"device_limit_exceeded"})", P(IsDeviceLimitExceeded), true},
    {500, R"({"error":"DEVICE_LIMIT_EXCEEDED","code":"X"})", P(IsDeviceLimitExceeded), true},
    {403, R"({"code":"device_limit_exceeded"})", P(IsDeviceLimitExceeded), false},
    {503, R"({"code":"EXTERNAL_NODE_OFFLINE"})", P(IsNodeOffline), true},
    {502, R"({"code":"EXTERNAL_NODE_OFFLINE"})", P(IsNodeOffline), false},
    {404, "", P(IsNotFound), true},
    {410, "", P(IsNotFound), false},
    {429, "", P(IsRateLimited), true},
    {409, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})", P(IsOwnershipMismatch), true},
    {400, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})", P(IsOwnershipMismatch), false},
    {500, R"({"code":"SETTLEMENT_PERSISTENCE_FAILED"})", P(IsSettlementPersistenceFailed), true},
    {502, R"({"code":"SETTLEMENT_PERSISTENCE_FAILED"})", P(IsSettlementPersistenceFailed), false},
    {400, "", P(IsPermanentClientError), true},
    {404, "", P(IsPermanentClientError), true},
    {499, "", P(IsPermanentClientError), true},
    {429, "", P(IsPermanentClientError), false},
    {500, "", P(IsPermanentClientError), false},
    {399, "", P(IsPermanentClientError), false},
    {403, R"({"error":"x"})", P(HasBusinessCode), true},
    {403, R"({"code":"x"})", P(HasBusinessCode), true},
    {403, R"({"message":"x"})", P(HasBusinessCode), false},
};
#undef P

// Records come from decodeAPIError instead of being filled by hand, so trimming and case folding
// are tested with the predicates, and 401 rows also go through the sentinel's wrapper.
TEST(APIErrorPredicates, Table) {
  for (const auto& c : kPredicateCases) {
    const auto eFound = AsAPIError(decodeAPIError(c.status, nullptr, c.body));
    const bool ok = eFound.has_value();
    const auto e = eFound.value_or(apirecords::APIError{});
    ASSERT_TRUE(ok);
    // The inner parentheses are required, since a call binds tighter than the member-pointer
    // operator.
    EXPECT_EQ((e.*c.fn)(), c.want) << c.predicate << " status " << c.status << " body " << c.body;
  }
}

// One error and the answer of every chain predicate called in the loop below.
struct ChainCase {
  const char* name;
  Error err;
  // Rows give these flags by position, so inserting or moving one shifts the meaning of every row.
  bool sessionInvalid, emailLogin, renewNotAllowed, renewUnavailable, authHeader, network, offline, timeout;
};

// The text is the same for every kind, so a classifier can tell these errors apart just by the
// attached failure. The errno stays 0 where the kind alone decides, as for DNS.
Error transport(httptransport::TransportFailureKind kind, int osErrno = 0) {
  httptransport::TransportFailure t;
  t.kind = kind;
  t.os_errno = osErrno;
  return base::MakeError("transport failed", {}, t);
}

// The result of FromWire is dereferenced unchecked, so pass only codes that networkstatus knows.
// The cause is moved into the failure, which lets a row test classification through it.
Error failure(std::string_view code, Error cause = {}) {
  return networkstatus::FailureError(networkstatus::NewFailure(*base::FromWire<networkstatus::Code>(code), {},
                                                               "https://api.example", std::move(cause)));
}

// Errors without a matching record or cause answer false throughout: the empty Error, local
// sentinels, JSON errors, and even a bare ErrUnauthorized, because the session check needs the
// decoded reply. Cancellation counts as a network error but as neither offline nor timeout; a
// deadline is a timeout too.
TEST(ErrorChainTests, Table) {
  const Error wrapped401 = base::Wrap(decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})"), "x: ");
  // For connect failures the errno decides: unreachable or down means offline, while a refused
  // connection is a network error only. N3 alone is not offline, but N3 over a DNS failure is,
  // because the cause is searched as well.
  const ChainCase cases[] = {
      {"nil", Error(), false, false, false, false, false, false, false, false},
      {"session invalid", wrapped401, true, false, false, false, false, false, false, false},
      {"email login", decodeAPIError(409, nullptr, R"({"error":"email_login_required"})"), false, true, false, false,
       false, false, false, false},
      {"renew not allowed", decodeAPIError(403, nullptr, R"({"error":"session_renew_not_allowed"})"), false, false,
       true, false, false, false, false, false},
      {"renew unavailable", decodeAPIError(404, nullptr, "404 page not found"), false, false, false, true, false, false,
       false, false},
      {"auth header", decodeAPIError(401, nullptr, R"({"error":"authorization header required"})"), false, false, false,
       false, true, false, false, false},
      {"no local token", base::Wrap(ErrNoLocalToken, "profile: "), false, false, false, false, false, false, false,
       false},
      {"stale", ErrStaleResponse, false, false, false, false, false, false, false, false},
      {"stale completed", base::Wrap(staleCompletedError, "delete: "), false, false, false, false, false, false, false,
       false},
      {"unauthorized alone", ErrUnauthorized, false, false, false, false, false, false, false, false},
      {"json syntax", json::Parse("{").error(), false, false, false, false, false, false, false, false},
      {"json type", json::DecodeText<int>("\"x\"").error(), false, false, false, false, false, false, false, false},
      {"cancelled", base::Wrap(base::ErrCanceled, "get: "), false, false, false, false, false, true, false, false},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "get: "), false, false, false, false, false, true, false,
       true},
      {"dns", transport(httptransport::TransportFailureKind::kDNS), false, false, false, false, false, true, true, false},
      {"net unreachable", transport(httptransport::TransportFailureKind::kConnect, ENETUNREACH), false, false, false, false, false,
       true, true, false},
      {"net down", transport(httptransport::TransportFailureKind::kConnect, ENETDOWN), false, false, false, false, false, true, true,
       false},
      {"host unreachable", transport(httptransport::TransportFailureKind::kConnect, EHOSTUNREACH), false, false, false, false, false,
       true, true, false},
      {"refused", transport(httptransport::TransportFailureKind::kConnect, ECONNREFUSED), false, false, false, false, false, true,
       false, false},
      {"io timeout", transport(httptransport::TransportFailureKind::kTimeout), false, false, false, false, false, true, false, true},
      {"etimedout", transport(httptransport::TransportFailureKind::kSocket, ETIMEDOUT), false, false, false, false, false, true, false,
       true},
      {"eagain", transport(httptransport::TransportFailureKind::kSocket, EAGAIN), false, false, false, false, false, true, false,
       true},
      {"failure N1", failure("N1"), false, false, false, false, false, true, true, false},
      {"failure N2", base::Wrap(failure("N2"), "gate: "), false, false, false, false, false, true, true, false},
      {"failure N3", failure("N3"), false, false, false, false, false, true, false, false},
      {"failure N3 over dns", failure("N3", transport(httptransport::TransportFailureKind::kDNS)), false, false, false, false, false,
       true, true, false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure below, since the expectations themselves just print
    // flags.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSessionInvalid(c.err), c.sessionInvalid);
    EXPECT_EQ(IsEmailLoginRequired(c.err), c.emailLogin);
    EXPECT_EQ(IsSessionRenewNotAllowed(c.err), c.renewNotAllowed);
    EXPECT_EQ(IsSessionRenewUnavailable(c.err), c.renewUnavailable);
    EXPECT_EQ(IsAuthHeaderRequired(c.err), c.authHeader);
    EXPECT_EQ(IsNetworkError(c.err), c.network);
    EXPECT_EQ(httptransport::IsOfflineError(c.err), c.offline);
    EXPECT_EQ(httptransport::IsTimeoutError(c.err), c.timeout);
  }
}

// The completed kind matches the general stale sentinel as well as itself, but the reverse does
// not hold. Callers testing for ErrStaleResponse therefore catch both, and since the texts are
// equal, only Is can tell them apart.
TEST(StaleErrors, CompletedAnswersForBothStaleKinds) {
  EXPECT_EQ(staleCompletedError.Text(), ErrStaleResponse.Text());
  EXPECT_TRUE(Is(base::Wrap(staleCompletedError, "a: "), ErrStaleResponse));
  EXPECT_TRUE(Is(base::Wrap(staleCompletedError, "a: "), staleCompletedError));
  EXPECT_FALSE(Is(ErrStaleResponse, staleCompletedError));
  EXPECT_EQ(ErrUnauthorized.Text(), "unauthorized");
  EXPECT_EQ(ErrNoLocalToken.Text(), "no local token");
}

// An error that never held a record gives an empty optional, and the fallback used throughout
// these tests is then a record with status 0.
TEST(AsAPIError, ZeroRecordWhenAbsent) {
  const auto eFound = AsAPIError(Error::New("plain"));
  const bool ok = eFound.has_value();
  const auto e = eFound.value_or(apirecords::APIError{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(e.StatusCode, 0);
  EXPECT_TRUE(e.Raw.empty());
}

}  // namespace
}  // namespace tavro::apirecords
