#include "api/diagnostics.h"
#include "api/client_steps.h"

#include "api/endpoints.h"
#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::api {

namespace {

// The byte length of the UTF-8 sequence that starts with c (1 for a stray byte;
// the text is already valid here).
size_t seqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}

// Byte offsets of the code points of a valid UTF-8 text.
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size(); i += seqLen(static_cast<unsigned char>(s[i]))) out.push_back(i);
  return out;
}

}  // namespace

std::string truncateCharacters(std::string_view s, size_t n) {
  std::string valid = base::SanitizeUTF8(s);
  auto starts = codePointStarts(valid);
  if (starts.size() <= n) return valid;
  return valid.substr(0, starts[n]);
}

DiagnosticsService NewDiagnosticsService(std::shared_ptr<Client> c, ClientIdentity id) {
  return DiagnosticsService(std::move(c), std::move(id));
}

Endpoint DiagnosticsService::endpoint(std::string path, int expectedStatus) const {
  Endpoint e;
  e.Path = std::move(path);
  e.RequiresAuth = true;
  e.noReplay = true;
  e.expectedStatus = expectedStatus;
  e.Headers = {{"X-Client-Channel", "direct"},
               {"X-Client-Product", identity_.Product},
               {"X-Client-Platform", identity_.Platform},
               {"X-Client-Version", identity_.AppVersion}};
  return e;
}

Result<DiagnosticsUploadResponse> DiagnosticsService::Upload(const Context& ctx, std::string_view archive,
                                                             const std::string& trigger, const std::string& feedbackID,
                                                             const std::string& requestID) const {
  if (archive.empty()) {
    apirecords::APIError e;
    e.StatusCode = 400;
    e.Code = "DIAGNOSTICS_INVALID_FILE";
    return base::Fail(e.AsError());
  }
  if (archive.size() > kMaxDiagnosticsArchive) {
    apirecords::APIError e;
    e.StatusCode = 413;
    e.Code = "DIAGNOSTICS_TOO_LARGE";
    return base::Fail(e.AsError());
  }
  if (!client_) return base::Fail(ErrNoClient);
  std::vector<httptransport::FormPart> form;
  form.push_back(httptransport::FormPart{"file", std::string(archive), "diagnostics.zip", "application/octet-stream"});
  if (!trigger.empty()) form.push_back(httptransport::FormPart{"trigger", trigger, "", ""});
  if (!feedbackID.empty()) form.push_back(httptransport::FormPart{"feedback_id", feedbackID, "", ""});
  if (!requestID.empty()) form.push_back(httptransport::FormPart{"request_id", requestID, "", ""});
  // The multipart content type with its random boundary is written by the
  // transport for the form body.
  DiagnosticsUploadResponse out;
  if (Error e = detail::ClientSteps::DoNonReplay(*client_, ctx, {}, form, DecodeInto(&out), endpoint("/client/diagnostics", 200))) {
    return base::Fail(e);
  }
  if (out.Code.empty()) return base::Fail(Error::New("diagnostics response missing code"));
  return out;
}

Result<apirecords::DiagnosticsRequest> DiagnosticsService::requestAction(const Context& ctx, const std::string& id,
                                                             const std::string& action) const {
  if (base::TrimSpace(id).empty()) return base::Fail(Error::New("diagnostics request ID is required"));
  auto segment = httptransport::PathSegment("diagnostics request ID", id);
  if (!segment) return base::Fail(segment.error());
  if (!client_) return base::Fail(ErrNoClient);
  apirecords::DiagnosticsRequest out;
  Endpoint ep = endpoint("/client/diagnostics/requests/" + *segment + "/" + action, 200);
  if (Error e = detail::ClientSteps::DoNonReplay(*client_, ctx, {}, {}, DecodeInto(&out), ep)) return base::Fail(e);
  const std::string want = action == "accept" ? "accepted" : "declined";
  if (out.ID != id || out.Status != want) return base::Fail(Error::New("diagnostics request response is inconsistent"));
  return out;
}

Result<apirecords::DiagnosticsRequest> DiagnosticsService::Accept(const Context& ctx, const std::string& requestID) const {
  return requestAction(ctx, requestID, "accept");
}

Result<apirecords::DiagnosticsRequest> DiagnosticsService::Decline(const Context& ctx, const std::string& requestID) const {
  return requestAction(ctx, requestID, "decline");
}

Result<FeedbackResponse> DiagnosticsService::CreateFeedback(const Context& ctx, const FeedbackRequest& in) const {
  FeedbackRequest r = in;
  r.Type = truncateCharacters(r.Type, 30);
  r.Subject = truncateCharacters(r.Subject, 255);
  if (r.Platform.empty()) r.Platform = identity_.Platform;
  if (r.AppVersion.empty()) r.AppVersion = identity_.AppVersion;
  r.Platform = truncateCharacters(r.Platform, 20);
  r.AppVersion = truncateCharacters(r.AppVersion, 20);
  r.DeviceInfo = truncateCharacters(r.DeviceInfo, 255);
  if (base::TrimSpace(r.Type).empty() || base::TrimSpace(r.Subject).empty() || base::TrimSpace(r.Message).empty()) {
    return base::Fail(Error::New("feedback type, subject and message are required"));
  }
  std::string body = json::EncodeText(r);
  if (body.size() > kMaxFeedbackBody) {
    // The longest prefix of the message, in characters, whose body still fits.
    const std::string message = base::SanitizeUTF8(r.Message);
    const auto starts = codePointStarts(message);
    auto encodeWith = [&](size_t chars) {
      FeedbackRequest t = r;
      t.Message = message.substr(0, chars < starts.size() ? starts[chars] : message.size());
      return json::EncodeText(t);
    };
    size_t lo = 0, hi = starts.size();
    while (lo != hi) {
      size_t mid = (lo + hi + 1) / 2;
      if (encodeWith(mid).size() > kMaxFeedbackBody) {
        hi = mid - 1;
      } else {
        lo = mid;
      }
    }
    body = encodeWith(lo);
  }
  if (!client_) return base::Fail(ErrNoClient);
  FeedbackResponse out;
  if (Error e = detail::ClientSteps::DoNonReplay(*client_, ctx, body, {}, DecodeInto(&out), endpoint("/user/feedback", 201))) {
    return base::Fail(e);
  }
  if (out.FeedbackID.empty()) return base::Fail(Error::New("feedback response missing feedback_id"));
  return out;
}

}  // namespace tavro::api
