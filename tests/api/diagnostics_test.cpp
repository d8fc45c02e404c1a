// The diagnostics conversations against the stand-in: archive limits, the
// multipart form as the service parses it, request answers and feedback.
#include "api/diagnostics.h"
#include "api/client_steps.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "client_fixture.h"

namespace tavro::api {
namespace {

using testing::ClientFixture;

class DiagnosticsTest : public ClientFixture {
 protected:
  // Builds a new service at each call, so state that lasts between calls, such as the active
  // address, is in client_. The tests rely on that when they call it several times.
  DiagnosticsService Service() { return NewDiagnosticsService(client_, DefaultClientIdentity()); }
};

// Both limits are tested on each side: 0 bytes is refused, 1 is sent, 5000000 is sent and 5000001
// is refused. A local refusal is shaped like an answer of the service, with status and code, so
// callers need only one way of handling errors.
TEST_F(DiagnosticsTest, ArchiveSizeLimits) {
  struct Case {
    size_t size;
    int localStatus;  // 0: sent
    const char* code;
  } cases[] = {
      {0, 400, "DIAGNOSTICS_INVALID_FILE"}, {1, 0, ""}, {5000000, 0, ""}, {5000001, 413, "DIAGNOSTICS_TOO_LARGE"}};
  for (const auto& c : cases) {
    // Clears what the previous case left, since the checks below count requests from zero.
    svc_->Reset();
    std::string archive(c.size, 'z');
    auto r = Service().Upload(Context(), archive, "", "", "");
    if (c.localStatus) {
      ASSERT_FALSE(r) << c.size;
      const auto apiFound = apirecords::AsAPIError(r.error());
      const bool ok = apiFound.has_value();
      // The fallback keeps the next checks from reading an absent value; a wrong error type then
      // shows as failed expectations.
      const auto api = apiFound.value_or(apirecords::APIError{});
      EXPECT_TRUE(ok);
      EXPECT_EQ(api.StatusCode, c.localStatus);
      EXPECT_EQ(api.Code, c.code);
      // Proves that the status came from the client itself: nothing reached the service.
      EXPECT_TRUE(svc_->Requests().empty()) << c.size;
      continue;
    }
    ASSERT_TRUE(r) << c.size << ": " << r.error().Text();
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // With trigger, feedback and request ID all empty, the form holds the file alone.
    ASSERT_EQ(reqs[0].parts.size(), 1u);
    EXPECT_EQ(reqs[0].parts[0].content.size(), c.size);
  }
}

// An empty argument leaves its field out of the form and does not send it blank, so "request id
// only" has two parts and "file only" has one.
TEST_F(DiagnosticsTest, MultipartFormAsTheServiceParsesIt) {
  struct Case {
    const char* name;
    std::string trigger, feedback, request;
    std::vector<std::pair<std::string, std::string>> fields;  // after the file, in order
  } cases[] = {
      {"every field",
       "manual",
       "fb-1",
       "diag-req-1",
       {{"trigger", "manual"}, {"feedback_id", "fb-1"}, {"request_id", "diag-req-1"}}},
      {"file only", "", "", "", {}},
      {"request id only", "", "", "diag-req-1", {{"request_id", "diag-req-1"}}},
  };
  // The 1000 zero bytes in the middle would cut the archive short if any step treated it as a C
  // string. The total is 4 + 1000 + 3 = 1007 bytes.
  const std::string archive = std::string("PK\x03\x04", 4) + std::string(1000, '\0') + "end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Reset();
    auto r = Service().Upload(Context(), archive, c.trigger, c.feedback, c.request);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(base::HasPrefix(r->Code, "D-"));
    EXPECT_EQ(r->ExpiresAt, "2027-01-30T00:00:00Z");
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/client/diagnostics");
    EXPECT_TRUE(base::HasPrefix(req.Header("Content-Type"), "multipart/form-data; boundary="));
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    // One part for the file and one for each field: four parts for "every field". This must be an
    // ASSERT, because the loop below indexes the parts.
    ASSERT_EQ(req.parts.size(), 1 + c.fields.size());
    EXPECT_EQ(req.parts[0].name, "file");
    EXPECT_EQ(req.parts[0].filename, "diagnostics.zip");
    EXPECT_EQ(req.parts[0].content_type, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a failure does not print the binary content.
    EXPECT_TRUE(req.parts[0].content == archive);
    // The fields follow the file in this order, as the service reads them.
    for (size_t i = 0; i < c.fields.size(); i++) {
      EXPECT_EQ(req.parts[i + 1].name, c.fields[i].first);
      EXPECT_EQ(req.parts[i + 1].content, c.fields[i].second);
      // A form field must have no file name, or a parser would take it for another file.
      EXPECT_EQ(req.parts[i + 1].filename, "");
    }
  }
}

// The steps share one client and one service, so each scripts its own reply before it uploads.
TEST_F(DiagnosticsTest, UploadGoesOnceToTheActiveAddressOnly) {
  // A dropped upload is not resent and not tried elsewhere, even though the
  // other addresses would answer.
  standin::Action drop;
  drop.drop = true;
  svc_->Script("POST", "/client/diagnostics", drop, 0);
  auto r = Service().Upload(Context(), "zip", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(svc_->Count("POST", "/client/diagnostics"), 1);
  // No ping either: a failed upload must not start a search for another working address.
  EXPECT_EQ(svc_->Count("GET", "/ping"), 0);

  // Success leaves the active address where it was; a reply without a code is an error.
  standin::Action noCode;
  noCode.body = R"({"expires_at":"x"})";
  svc_->Script("POST", "/client/diagnostics", noCode);
  auto missing = Service().Upload(Context(), "zip", "", "", "");
  ASSERT_FALSE(missing);
  // The reply arrives as a normal success, so only the check of its content can turn it into an
  // error.
  EXPECT_EQ(missing.error().Text(), "diagnostics response missing code");
  // Neither the dropped upload nor the answered one has moved the client off its first address.
  EXPECT_EQ(detail::ClientSteps::ActiveIndex(*client_), 0);

  // A redirect is an error of its own, never followed.
  standin::Action redirect;
  // The target is the second listener of the same service, so a followed redirect would show up as
  // a second recorded request.
  redirect.redirect_to = svc_->BaseURL(1) + "client/diagnostics";
  redirect.body = "";
  svc_->Script("POST", "/client/diagnostics", redirect);
  // Clears only the record. The redirect scripted just above must survive, and the 302 below shows
  // that it does.
  svc_->ClearRequests();
  auto moved = Service().Upload(Context(), "zip", "", "", "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(apirecords::AsAPIError(moved.error()).value_or(apirecords::APIError{}).StatusCode, 302);
  EXPECT_EQ(svc_->Requests().size(), 1u);

  // The generation moving during the upload drops the answer.
  standin::Action bump;
  // Runs once the service has the request and before it replies, so the generation goes from 1 to
  // 2 while the upload is under way. Raising it before Upload would not test this, as the client
  // would start with the new value.
  bump.before = [this](const standin::RecordedRequest&) { generation_++; };
  svc_->Script("POST", "/client/diagnostics", bump);
  auto stale = Service().Upload(Context(), "zip", "", "", "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), apirecords::ErrStaleResponse));
}

// Accept and decline differ only in the last path segment. The reply must name the same request,
// compared with case ("ABC" does not match "abc"), and must carry the final status, as "pending"
// is refused.
TEST_F(DiagnosticsTest, RequestAnswers) {
  struct Case {
    const char* name;
    bool accept;
    std::string id;
    std::optional<std::string> replyBody;  // absent: the stand-in's own answer
    std::string wantPath;
    std::string wantError;  // empty: success
  } cases[] = {
      {"accepted", true, "diag-req-1", std::nullopt, "/client/diagnostics/requests/diag-req-1/accept", ""},
      {"declined", false, "diag-req-1", std::nullopt, "/client/diagnostics/requests/diag-req-1/decline", ""},
      {"reply names another request", true, "abc", R"({"id":"ABC","status":"accepted"})",
       "/client/diagnostics/requests/abc/accept", "diagnostics request response is inconsistent"},
      {"reply still pending", true, "abc", R"({"id":"abc","status":"pending"})",
       "/client/diagnostics/requests/abc/accept", "diagnostics request response is inconsistent"},
      {"slash escaped into one segment", true, "a/b", R"({"id":"a/b","status":"accepted"})",
       "/client/diagnostics/requests/a%2Fb/accept", ""},
      {"blank id", true, "  ", std::nullopt, "", "diagnostics request ID is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Reset();
    if (c.replyBody) {
      standin::Action a;
      a.body = *c.replyBody;
      // The script is registered under the escaped path, the same form in which the service
      // records it.
      svc_->Script("POST", c.wantPath, a);
    }
    auto r = c.accept ? Service().Accept(Context(), c.id) : Service().Decline(Context(), c.id);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantError);
    }
    auto reqs = svc_->Requests();
    // A blank ID is refused before anything is sent, so there is no path to check.
    if (c.wantPath.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.wantPath);
    // The decision is carried by the path alone.
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(DiagnosticsTest, FeedbackLimits) {
  struct Case {
    const char* name;
    FeedbackRequest req;
    std::string wantType;
    size_t wantMessageChars;  // of the message sent
  };
  FeedbackRequest longType{std::string(40, 't'), "Subject", "Short message", "", "", ""};
  // One-byte characters, so bytes and characters agree in this case; the next message separates
  // them.
  FeedbackRequest longMessage{"bug", "Subject", std::string(100000, 'm'), "", "", "device"};
  // Two-byte characters: the limit is in bytes of the whole body, the cut in characters.
  std::string wide;
  // Makes 40000 characters in 80000 bytes. Counting characters where bytes are meant would let too
  // large a body through.
  for (int i = 0; i < 40000; i++) wide += "\xC3\xA9";
  FeedbackRequest wideMessage{"bug", "Subject", wide, "", "", ""};
  std::vector<Case> cases = {
      {"type cut to 30", longType, std::string(30, 't'), 13},
      {"long message shortened", longMessage, "bug", 0},
      {"wide message shortened", wideMessage, "bug", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Reset();
    auto r = Service().CreateFeedback(Context(), c.req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->FeedbackID.empty());
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& body = reqs[0].body;
    // The limit covers the encoded JSON with all its fields, not just the message.
    EXPECT_LE(body.size(), kMaxFeedbackBody);
    auto sent = json::DecodeText<FeedbackRequest>(body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Type, c.wantType);
    EXPECT_EQ(sent->Platform, "linux");
    // The version comes from the identity that Service() hands over, not from the caller's
    // request.
    EXPECT_EQ(sent->AppVersion, DefaultClientIdentity().AppVersion);
    // Non-zero marks a message that must arrive unchanged; zero marks one that must be shortened,
    // which the rest of the loop checks.
    if (c.wantMessageChars) {
      EXPECT_EQ(sent->Message, c.req.Message);
      continue;
    }
    // The longest prefix: one more character would not fit.
    EXPECT_TRUE(base::HasPrefix(c.req.Message, sent->Message));
    // Copied from what was sent, so the other fields keep their exact size and only the message
    // grows.
    FeedbackRequest more = *sent;
    // Steps over one whole character: one byte for "m", two for the wide letter. That is enough
    // for this data; a case with longer characters would need more steps. If nothing had been cut,
    // the index would yield the closing zero and the size check below would fail.
    size_t step = (static_cast<unsigned char>(c.req.Message[sent->Message.size()]) < 0x80) ? 1 : 2;
    more.Message = c.req.Message.substr(0, sent->Message.size() + step);
    EXPECT_GT(json::EncodeText(more).size(), kMaxFeedbackBody);
  }

  // Blank fields are refused before any request; a 200 instead of 201 is an error.
  svc_->Reset();
  // The subject is two spaces, which counts as blank just like an empty one.
  auto blank = Service().CreateFeedback(Context(), FeedbackRequest{"bug", "  ", "text", "", "", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "feedback type, subject and message are required");
  EXPECT_TRUE(svc_->Requests().empty());
  standin::Action ok200;
  // The service does answer with success, but the client expects exactly 201, so the error carries
  // 200 as its status.
  ok200.status = 200;
  svc_->Script("POST", "/user/feedback", ok200);
  auto wrongStatus = Service().CreateFeedback(Context(), FeedbackRequest{"bug", "s", "text", "", "", ""});
  ASSERT_FALSE(wrongStatus);
  EXPECT_EQ(apirecords::AsAPIError(wrongStatus.error()).value_or(apirecords::APIError{}).StatusCode, 200);
}

}  // namespace
}  // namespace tavro::api
