// The diagnostics session of a whole App against the stand-in service's
// diagnostics desk: the request is accepted (debug records are kept from
// then on), the requested archive arrives as a multipart upload whose ZIP
// holds both journals, and feedback arrives with its attachment.
#include <zip.h>

#include "desktop/app_fixture.h"
#include "desktop/app_error.h"
#include "diagnostics_desk.h"
#include "logging/journal.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/diagnostics/diagnostics_session.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Unpacks an archive held in memory into a map from entry name to content. Bytes that do not open
// as a ZIP give an empty map, which the caller notices as a missing entry.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from bytes, which must stay alive
  // until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  if (!za) {
    // A successful open hands the source to the archive. After a failed one it still belongs to
    // this function and has to be freed here.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // st.size is the uncompressed size, so the buffer has room for the whole entry in one read.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  // Closes the archive without writing anything back and releases the source with it.
  zip_discard(za);
  return out;
}

// Finds the first form part with this name, or returns nullptr. The pointer leads into the
// request, so callers hold the recorded uploads in a local variable while they use it.
const standin::FormPartSeen* part(const standin::RecordedRequest& r, const std::string& name) {
  for (const auto& p : r.parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Fixture with a signed-in app, a diagnostics desk on the service and a second journal written as
// the daemon would.
class DiagnosticsApp : public AppFixture {
 protected:
  // The base SetUp comes first because the desk is attached to service_. The daemon's journal is
  // filled before the app is built with its path, and the sign-in comes last because it needs the
  // app.
  void SetUp() override {
    AppFixture::SetUp();
    desk_ = std::make_unique<standin::DiagnosticsDesk>(*service_);
    // The daemon's journal, with one record of its own.
    daemonJournal_ = tmp_.File("daemon-diagnostics.jsonl");
    logging::DiagnosticStore daemonStore(daemonJournal_);
    logging::Record r;
    r.Level = "info";
    r.Cat = "tunnel";
    r.Event = "daemon_side_event";
    ASSERT_FALSE(daemonStore.Record(r));
    AppOptions o;
    o.daemonJournalPath = daemonJournal_;
    build(std::move(o));
    ASSERT_TRUE(app_->EnsureSession(ctx_));
    auto s = app_->VerifyLoginCode(ctx_, "someone@example.com", standin::Service::kLoginCode);
    ASSERT_TRUE(s) << s.error().Text();
  }

  const base::Context ctx_ = base::Background();
  std::string daemonJournal_;
  // Built on *service_. As a member of the derived class it is destroyed before the members of the
  // base class.
  std::unique_ptr<standin::DiagnosticsDesk> desk_;
};

TEST_F(DiagnosticsApp, AnAcceptedRequestKeepsDebugRecordsAndItsUploadHoldsBothJournals) {
  // Ten minutes from the real time, so the window is still open when the second debug record is
  // written. The same text is later compared with what the app reports.
  const std::string until = base::FormatRFC3339(base::Time::FromSys(std::chrono::system_clock::now()).Add(std::chrono::minutes(10)));
  desk_->Edit([&](standin::DiagnosticsDeskState& s) {
    s.requestID = "req-9";
    s.verboseUntil = until;
  });
  // This first status call fetches the configuration and brings in request req-9, which the test
  // then answers.
  auto st = app_->GetDiagnosticsStatus(ctx_);
  EXPECT_TRUE(st.Enabled);
  ASSERT_TRUE(st.Request);
  EXPECT_EQ(st.Request->Status, "pending");
  EXPECT_EQ(desk_->ConfigFetches(), 1);
  // The next poll within the minute costs nothing.
  (void)app_->GetDiagnosticsStatus(ctx_);
  EXPECT_EQ(desk_->ConfigFetches(), 1);

  // Writes through the app's own recordDiagnostic at debug level, so whether the record is kept
  // depends on the app's state at that moment.
  auto debugRecord = [&](const std::string& event) {
    logging::Record r;
    r.Level = "debug";
    r.Cat = "app";
    r.Event = event;
    app_->recordDiagnostic(r);
  };
  debugRecord("before_accept");
  auto accepted = app_->RespondDiagnosticsRequest(ctx_, "req-9", true);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->VerboseUntil, until);
  ASSERT_TRUE(accepted->Request);
  EXPECT_EQ(accepted->Request->Status, "accepted");
  debugRecord("inside_window");
  auto events = journalEvents();
  // The earlier record was dropped for good: accepting the request does not bring back debug
  // records from before it.
  EXPECT_EQ(std::count(events.begin(), events.end(), "app/before_accept"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "app/inside_window"), 1);

  auto up = app_->UploadDiagnostics(ctx_, "requested", "", "req-9");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->ExpiresAt, "2027-02-01T00:00:00Z");
  auto uploads = desk_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto* file = part(uploads[0], "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "diagnostics.zip");
  ASSERT_NE(part(uploads[0], "trigger"), nullptr);
  EXPECT_EQ(part(uploads[0], "trigger")->content, "requested");
  ASSERT_NE(part(uploads[0], "request_id"), nullptr);
  EXPECT_EQ(part(uploads[0], "request_id")->content, "req-9");
  auto entries = unzip(file->content);
  // The count is checked first because operator[] on the map would quietly add an empty entry for
  // a missing name.
  ASSERT_EQ(entries.count("logs.jsonl"), 1u);
  // This event was written to the daemon's file and "inside_window" by the app, so finding both in
  // logs.jsonl shows that the two journals were put into one entry.
  EXPECT_NE(entries["logs.jsonl"].find("daemon_side_event"), std::string::npos) << entries["logs.jsonl"];
  EXPECT_NE(entries["logs.jsonl"].find("inside_window"), std::string::npos);
  json::Value meta;
  ASSERT_TRUE(json::ParseValue(entries["meta.json"], meta)) << entries["meta.json"];
  EXPECT_EQ(meta["platform"], "linux");
  EXPECT_EQ(meta["channel"], "direct");
  EXPECT_TRUE(meta.contains("timezone"));
  // The answered request is finished.
  EXPECT_FALSE(app_->GetDiagnosticsStatus(ctx_).Request);
  // The journal is read again because the upload adds a record of its own after the first reading.
  events = journalEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "app/diagnostics_uploaded"), 1);
}

TEST_F(DiagnosticsApp, FeedbackArrivesWithItsAttachmentAndTheRealMachine) {
  (void)app_->GetDiagnosticsStatus(ctx_);
  // The final true asks for diagnostics to be attached, so one call leads to two arrivals at the
  // desk: the feedback and an upload.
  auto out = app_->SubmitFeedback(ctx_, FeedbackInput{"bug", "It broke", "Details here", true});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->FeedbackID.empty());
  ASSERT_TRUE(out->Diagnostics);
  auto feedbacks = desk_->Feedbacks();
  ASSERT_EQ(feedbacks.size(), 1u);
  // Compared with deviceInfo() called here, so the value has to describe the machine running the
  // test and not a fixed text.
  EXPECT_EQ(feedbacks[0]["device_info"], deviceInfo());
  EXPECT_EQ(feedbacks[0]["platform"], "linux");
  auto uploads = desk_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_NE(part(uploads[0], "feedback_id"), nullptr);
  // The upload carries the identifier that the feedback call returned, which ties the two together
  // at the service.
  EXPECT_EQ(part(uploads[0], "feedback_id")->content, out->FeedbackID);
  EXPECT_EQ(part(uploads[0], "trigger")->content, "feedback");

  // A 501 from the service turns uploads off for this account.
  desk_->Edit([](standin::DiagnosticsDeskState& s) { s.uploadStatuses = {501}; });
  auto refused = app_->UploadDiagnostics(ctx_, "user", "", "");
  ASSERT_FALSE(refused);
  // The app remembers the refusal: the status was enabled for the upload before and now reads
  // disabled.
  EXPECT_FALSE(app_->GetDiagnosticsStatus(ctx_).Enabled);
}

}  // namespace
}  // namespace tavro::desktop
