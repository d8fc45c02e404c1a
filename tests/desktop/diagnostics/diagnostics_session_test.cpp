// The diagnostics session on its own: its hooks stand in for the service,
// the journal and the session coordinator, on a fake clock.
#include "desktop/diagnostics/diagnostics_session.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "apirecords/errors.h"
#include "base/time.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Gives back an empty AppError when the error holds none, so a test that compares Code, Kind or
// Status fails with a readable mismatch instead of dereferencing a null pointer.
AppError appErr(const base::Error& e) {
  const AppError* a = AsAppError(e);
  return a ? *a : AppError{};
}

// Builds the typed service error that the hooks fail with. The tests vary only the HTTP status,
// since that is what the session's reaction depends on here; the text is the same each time.
base::Error apiStatus(int status) {
  apirecords::APIError e;
  e.StatusCode = status;
  e.ErrorText = "refused";
  return e.AsError();
}

// Each hook captures this and works on the fixture's fields, so a test steers the session by
// setting a field and reads back what the session did from the counters and lists.
class Session : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  void build() {
    DiagnosticsSessionOptions o;
    o.clock = &clock_;
    o.generation = [this] { return generation_.load(); };
    o.signedIn = [this] { return signedIn_.load(); };
    // A refetch returns whatever snapshot_ holds at that moment, and the counter tells a fresh
    // fetch from an answer the session gave out of its own state.
    o.fetchConfig = [this](const base::Context&) -> base::Result<appconfig::Snapshot> {
      fetches_++;
      return snapshot_;
    };
    o.setVerboseUntil = [this](const base::Time& t) {
      std::lock_guard l(mu_);
      verbose_ = t;
    };
    o.upload = [this](const base::Context&, std::string_view archive, const std::string& trigger,
                      const std::string& fb, const std::string& req) -> base::Result<api::DiagnosticsUploadResponse> {
      {
        // The lock covers just the push and is released before duringUpload_ runs. A test may
        // block in that callback for as long as it likes while other threads still reach verbose_
        // and uploads_. The upload is recorded before the result is chosen, so uploads_ also
        // counts attempts that end in uploadError_.
        std::lock_guard l(mu_);
        uploads_.push_back({std::string(archive), trigger, fb, req});
      }
      // Runs while the upload is in flight: after the session has handed over the archive and
      // before it sees an answer. Tests use this point to hold the upload or to change the
      // generation under it.
      if (duringUpload_) duringUpload_();
      if (uploadError_) return base::Fail(uploadError_);
      return api::DiagnosticsUploadResponse{"D-1", "2027-01-01T00:00:00Z"};
    };
    o.requestAction = [this](const base::Context&, const std::string& id,
                             bool accept) -> base::Result<apirecords::DiagnosticsRequest> {
      // Counted before the error is looked at, so a count of zero proves that the session refused
      // by itself and asked nothing of the service.
      actions_++;
      if (actionError_) return base::Fail(actionError_);
      apirecords::DiagnosticsRequest r;
      r.ID = id;
      r.Status = accept ? "accepted" : "declined";
      // Only an acceptance carries an end for verbose logging, ten minutes ahead on the fake
      // clock; a declined request leaves the field at its default.
      if (accept) r.VerboseUntil = now().Add(10min);
      return r;
    };
    o.createFeedback = [this](const base::Context&, const api::FeedbackRequest& req) -> base::Result<api::FeedbackResponse> {
      feedbacks_.push_back(req);
      // The identifier comes from the list size after the push, so the first feedback is fb-1 and
      // the 65th is fb-65. No two feedbacks of one test share an identifier.
      return api::FeedbackResponse{"thanks", "fb-" + std::to_string(feedbacks_.size())};
    };
    o.buildArchive = [](const base::Context&) -> base::Result<std::string> { return std::string("PK-archive"); };
    o.record = [this](const logging::Record& r) { events_.push_back(r.Event); };
    o.handleAuthError = [this](const base::Context&, const base::Error&) { authHandled_++; };
    o.appVersion = "1.2.3";
    s_ = std::make_unique<DiagnosticsSession>(std::move(o));
  }

  base::Time now() const { return base::Time::FromSys(clock_.Now()); }

  // A configuration with uploads on and a request in the given status.
  void offer(const std::string& status = "pending", bool enabled = true) {
    // Starts from an empty snapshot so that nothing of an earlier offer stays behind. The result
    // is both kept in snapshot_, for a later refetch, and applied at once, so a signed-out test
    // needs no fetch to see the request.
    snapshot_ = appconfig::Snapshot{};
    snapshot_.Flags.DiagnosticsUploadEnabled = enabled;
    apirecords::DiagnosticsRequest r;
    r.ID = "req-1";
    r.Status = status;
    // One hour on the fake clock: a test that advances by two hours has passed the expiry, and one
    // that leaves the clock alone has not.
    r.ExpiresAt = now().Add(1h);
    snapshot_.DiagnosticsRequest = r;
    s_->applyDiagnosticsConfig(snapshot_);
  }

  struct Upload {
    std::string archive, trigger, feedbackID, requestID;
  };

  base::FakeClock clock_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> signedIn_{false};  // no status refetch unless a test signs in
  std::atomic<int> fetches_{0};
  std::atomic<int> actions_{0};
  std::atomic<int> authHandled_{0};
  appconfig::Snapshot snapshot_;
  // Guards verbose_ and uploads_, which the hooks write. It is not recursive, so a test must let
  // go of it before calling a session method that may reach one of those hooks.
  std::mutex mu_;
  base::Time verbose_;
  std::vector<Upload> uploads_;
  std::vector<api::FeedbackRequest> feedbacks_;
  std::vector<std::string> events_;
  base::Error uploadError_, actionError_;
  std::function<void()> duringUpload_;
  // Declared last and therefore destroyed first, while the fields its hooks refer to are still
  // alive.
  std::unique_ptr<DiagnosticsSession> s_;
};

TEST_F(Session, StatusRefetchesAtMostOncePerMinuteAndOnlyWhenSignedIn) {
  snapshot_.Flags.DiagnosticsUploadEnabled = true;
  // The snapshot already says enabled, but it was not applied and no one is signed in, so the
  // session reports its initial state and fetches nothing.
  EXPECT_FALSE(s_->GetDiagnosticsStatus(base::Background()).Enabled);
  EXPECT_EQ(fetches_, 0);
  signedIn_ = true;
  EXPECT_TRUE(s_->GetDiagnosticsStatus(base::Background()).Enabled);
  clock_.Advance(30s);
  (void)s_->GetDiagnosticsStatus(base::Background());
  EXPECT_EQ(fetches_, 1);
  // The two steps of 30 s add up to exactly 60 s since the first fetch. The limit itself already
  // counts as due, which is why the next status call brings the counter to 2.
  clock_.Advance(30s);
  (void)s_->GetDiagnosticsStatus(base::Background());
  EXPECT_EQ(fetches_, 2);
}

TEST_F(Session, AnExpiredOrUnacceptedRequestIsClosed) {
  offer("pending");
  auto st = s_->GetDiagnosticsStatus(base::Background());
  ASSERT_TRUE(st.Request);
  EXPECT_EQ(st.Request->ID, "req-1");
  EXPECT_EQ(st.Request->Status, "pending");
  // Requested uploads need an accepted request.
  for (auto [source, id] : {std::pair{"requested", ""}, std::pair{"requested", "req-1"}, std::pair{"user", "req-1"}}) {
    // The three cases are a requested upload without an identifier, one for a request that is
    // still pending, and a user upload that names the pending request. The last shows that naming
    // a request demands its acceptance whatever the trigger.
    auto up = s_->UploadDiagnostics(base::Background(), source, "", id);
    ASSERT_FALSE(up) << source << " " << id;
    EXPECT_EQ(appErr(up.error()).Code, "DIAGNOSTICS_REQUEST_CLOSED");
    EXPECT_EQ(appErr(up.error()).Status, 409);
  }
  // Moves past the one-hour expiry. The request vanishes from the status without a new
  // configuration, and an answer to it is refused locally, so actions_ stays at 0.
  clock_.Advance(2h);
  EXPECT_FALSE(s_->GetDiagnosticsStatus(base::Background()).Request);
  auto answer = s_->RespondDiagnosticsRequest(base::Background(), "req-1", true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(appErr(answer.error()).Code, "DIAGNOSTICS_REQUEST_CLOSED");
  EXPECT_EQ(actions_, 0);
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(Session, AcceptingOpensTheVerboseWindowAndTheRequestedUploadFinishesIt) {
  offer("pending");
  auto st = s_->RespondDiagnosticsRequest(base::Background(), "req-1", true);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(st->Request);
  EXPECT_EQ(st->Request->Status, "accepted");
  EXPECT_EQ(st->VerboseUntil, formatTime(now().Add(10min)));
  {
    // The inner scope releases mu_ before the upload below, whose hook locks the same mutex on
    // this thread.
    std::lock_guard l(mu_);
    EXPECT_EQ(verbose_, now().Add(10min));
  }
  auto up = s_->UploadDiagnostics(base::Background(), "requested", "", "req-1");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Code, "D-1");
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].trigger, "requested");
  EXPECT_EQ(uploads_[0].requestID, "req-1");
  EXPECT_EQ(events_, std::vector<std::string>{"diagnostics_uploaded"});
  // The answered request is finished, and its window with it.
  st = s_->GetDiagnosticsStatus(base::Background());
  EXPECT_FALSE(st->Request);
  // A zero time is how the session tells the hook that the window is closed, although its ten
  // minutes have not run out on the clock.
  std::lock_guard l(mu_);
  EXPECT_TRUE(verbose_.IsZero());
}

TEST_F(Session, AGoneRequestIsDroppedAndOnlyAnAcceptanceFails) {
  struct Case {
    int status;
    bool accept;
    bool fails;
  };
  // The request is offered anew in each round because the round before has dropped it. Declining a
  // request that is already gone has the wanted outcome and succeeds, while accepting one cannot
  // take effect and must be reported.
  for (const Case c : {Case{404, true, true}, Case{409, true, true}, Case{409, false, false}, Case{404, false, false}}) {
    offer("pending");
    actionError_ = apiStatus(c.status);
    auto st = s_->RespondDiagnosticsRequest(base::Background(), "req-1", c.accept);
    EXPECT_EQ(!st, c.fails) << c.status << " accept=" << c.accept;
    if (!st) {
      EXPECT_EQ(appErr(st.error()).Code, "DIAGNOSTICS_REQUEST_CLOSED");
    }
    EXPECT_FALSE(s_->GetDiagnosticsStatus(base::Background()).Request) << c.status;
  }
  // A gone request also ends a requested upload.
  actionError_ = {};
  offer("accepted");
  uploadError_ = apiStatus(409);
  auto up = s_->UploadDiagnostics(base::Background(), "requested", "", "req-1");
  ASSERT_FALSE(up);
  EXPECT_FALSE(s_->GetDiagnosticsStatus(base::Background()).Request);
}

TEST_F(Session, RequestIdentifiersThatAreDotSegmentsAreRefusedBeforeAnyRequest) {
  offer("pending");
  // The last entry has blanks around the dots, so the identifier has to be judged after trimming.
  for (const char* id : {"", ".", "..", " .. "}) {
    auto st = s_->RespondDiagnosticsRequest(base::Background(), id, true);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(appErr(st.error()).Kind, "validation") << id;
  }
  EXPECT_EQ(actions_, 0);
}

TEST_F(Session, A501DisablesUploadsUntilTheAccountChanges) {
  offer("pending");
  uploadError_ = apiStatus(501);
  auto up = s_->UploadDiagnostics(base::Background(), "user", "", "");
  ASSERT_FALSE(up);
  auto st = s_->GetDiagnosticsStatus(base::Background());
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.Request);
  // A refreshed configuration does not lift it.
  offer("pending");
  // Uploads are enabled in the configuration just applied, so the false answer comes from the
  // remembered 501 and not from the flag.
  EXPECT_FALSE(s_->GetDiagnosticsStatus(base::Background()).Enabled);
  up = s_->UploadDiagnostics(base::Background(), "user", "", "");
  EXPECT_EQ(appErr(up.error()).Code, "DIAGNOSTICS_DISABLED");
  EXPECT_EQ(appErr(up.error()).Kind, "not_implemented");
  // Nobody is signed in, so no fetch happens here: the status turns true again from the
  // configuration applied earlier, which outlives the clearing.
  s_->clearDiagnosticsSession();
  EXPECT_TRUE(s_->GetDiagnosticsStatus(base::Background()).Enabled);
}

TEST_F(Session, ASecondOperationIsBusyAndRetryable) {
  offer("pending");
  std::mutex m;
  std::condition_variable cv;
  bool inUpload = false, release = false;
  // Holds the first upload open: it reports that it has arrived and then waits for release.
  // Waiting on the condition variable gives up m, so the test thread can take it to set release.
  duringUpload_ = [&] {
    std::unique_lock l(m);
    inUpload = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread first([&] { EXPECT_TRUE(s_->UploadDiagnostics(base::Background(), "user", "", "")); });
  {
    std::unique_lock l(m);
    // Without this wait the second upload might start before the first one and take its place, and
    // the test would depend on thread timing.
    cv.wait(l, [&] { return inUpload; });
  }
  auto second = s_->UploadDiagnostics(base::Background(), "user", "", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(appErr(second.error()).Code, "DIAGNOSTICS_BUSY");
  EXPECT_TRUE(appErr(second.error()).Retryable);
  // Feedback is refused too, even with no attachment asked for, so uploads and feedback share one
  // slot.
  auto fb = s_->SubmitFeedback(base::Background(), FeedbackInput{"bug", "s", "m", false});
  EXPECT_EQ(appErr(fb.error()).Code, "DIAGNOSTICS_BUSY");
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // The thread must have ended before duringUpload_ is replaced, since it may still be running
  // that very function. The upload after it then shows that the slot was given back.
  first.join();
  duringUpload_ = nullptr;
  EXPECT_TRUE(s_->UploadDiagnostics(base::Background(), "user", "", ""));
}

TEST_F(Session, AGenerationChangeInFlightGivesStaleEvenWhenTheServiceAccepted) {
  offer("pending");
  // The service still answers with code D-1, but the session compares generations after the upload
  // and drops an answer that belongs to the former account.
  duringUpload_ = [&] { generation_++; };
  auto up = s_->UploadDiagnostics(base::Background(), "user", "", "");
  ASSERT_FALSE(up);
  EXPECT_EQ(appErr(up.error()).Kind, "stale_response");
  EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(Session, FeedbackRecordsItsIdentifierForTheSessionAndThe65thStartsOver) {
  offer("pending");
  auto first = s_->SubmitFeedback(base::Background(), FeedbackInput{" bug ", " Title ", " text ", false});
  ASSERT_TRUE(first);
  EXPECT_EQ(feedbacks_.back().Type, "bug");
  EXPECT_EQ(feedbacks_.back().Subject, "Title");
  EXPECT_EQ(feedbacks_.back().Message, "text");
  EXPECT_EQ(feedbacks_.back().DeviceInfo, deviceInfo());
  EXPECT_EQ(feedbacks_.back().AppVersion, "1.2.3");
  EXPECT_TRUE(s_->UploadDiagnostics(base::Background(), "feedback", first->FeedbackID, ""));
  // Sends 63 more, which makes 64 identifiers with the first one. The first is still known after
  // that, so 64 is the largest number held at once.
  for (int i = 2; i <= 64; ++i) ASSERT_TRUE(s_->SubmitFeedback(base::Background(), FeedbackInput{"b", "s", "m", false}));
  EXPECT_TRUE(s_->UploadDiagnostics(base::Background(), "feedback", first->FeedbackID, ""));
  // The 65th identifier empties the map before it is recorded.
  auto last = s_->SubmitFeedback(base::Background(), FeedbackInput{"b", "s", "m", false});
  ASSERT_TRUE(last);
  auto old = s_->UploadDiagnostics(base::Background(), "feedback", first->FeedbackID, "");
  ASSERT_FALSE(old);
  EXPECT_EQ(appErr(old.error()).Code, "DIAGNOSTICS_FEEDBACK_SESSION");
  EXPECT_TRUE(s_->UploadDiagnostics(base::Background(), "feedback", last->FeedbackID, ""));
  // After a re-login, earlier feedback no longer counts.
  generation_++;
  // The identifier accepted a moment ago is refused after this call, although uploads are enabled
  // again by the new offer.
  s_->clearDiagnosticsSession();
  offer("pending");
  EXPECT_EQ(appErr(s_->UploadDiagnostics(base::Background(), "feedback", last->FeedbackID, "").error()).Code,
            "DIAGNOSTICS_FEEDBACK_SESSION");
  EXPECT_EQ(appErr(s_->UploadDiagnostics(base::Background(), "mystery", "", "").error()).Kind, "validation");
}

TEST_F(Session, FeedbackWithAnAttachmentNeedsUploadsAndReportsAFailedAttachment) {
  offer("pending", false);
  auto refused = s_->SubmitFeedback(base::Background(), FeedbackInput{"bug", "s", "m", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(appErr(refused.error()).Code, "DIAGNOSTICS_DISABLED");
  // The refusal comes before the feedback is created. Otherwise the text would reach the service
  // while the user is told that sending failed, and a second try would send it twice.
  EXPECT_TRUE(feedbacks_.empty());
  EXPECT_TRUE(s_->SubmitFeedback(base::Background(), FeedbackInput{"bug", "s", "m", false}));
  EXPECT_EQ(feedbacks_.size(), 1u);

  offer("pending", true);
  auto withFile = s_->SubmitFeedback(base::Background(), FeedbackInput{"bug", "s", "m", true});
  ASSERT_TRUE(withFile);
  ASSERT_TRUE(withFile->Diagnostics);
  EXPECT_EQ(uploads_.back().trigger, "feedback");
  EXPECT_EQ(uploads_.back().feedbackID, withFile->FeedbackID);
  uploadError_ = apiStatus(413);
  auto failed = s_->SubmitFeedback(base::Background(), FeedbackInput{"bug", "s", "m", true});
  // The text was already taken when the attachment failed, so the call as a whole succeeds. The
  // upload's error travels as text in AttachmentError, from which AppError::Parse recovers the
  // status 413.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Diagnostics);
  EXPECT_EQ(AppError::Parse(failed->AttachmentError)->Status, 413);
}

TEST_F(Session, AuthenticationFailuresGoToTheCoordinator) {
  offer("pending");
  apirecords::APIError e;
  e.StatusCode = 401;
  e.ErrorText = "invalid or expired token";
  uploadError_ = e.AsError();
  EXPECT_FALSE(s_->UploadDiagnostics(base::Background(), "user", "", ""));
  // Exactly one report: the session passes the 401 on once and the upload still fails for its
  // caller.
  EXPECT_EQ(authHandled_, 1);
}

TEST(DeviceInfo, NamesTheMachine) {
  EXPECT_EQ(goArch("x86_64"), "amd64");
  EXPECT_EQ(goArch("aarch64"), "arm64");
  EXPECT_EQ(goArch("i686"), "386");
  EXPECT_EQ(goArch("armv7l"), "arm");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // next line makes sure that something follows the slash.
  EXPECT_EQ(deviceInfo().rfind("linux/", 0), 0u);
  EXPECT_NE(deviceInfo(), "linux/");
  EXPECT_EQ(utcOffsetText(base::Time::FromUnix(0)).size(), 6u);
}

}  // namespace
}  // namespace tavro::desktop
