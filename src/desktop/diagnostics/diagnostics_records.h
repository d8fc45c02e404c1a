// The diagnostics records exchanged with the page.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace tavro::desktop {

// Times travel as formatted text. VerboseUntil stays empty, and is left out of the JSON, when the
// request has no verbose window.
struct DiagnosticsRequestOutput {
  std::string ID;
  std::string Status;
  std::string VerboseUntil;
  std::string ExpiresAt;
  // These names are what the page reads, so renaming one changes the exchange even if the member
  // keeps its name.
  static constexpr auto JsonFields() {
    using T = DiagnosticsRequestOutput;
    return std::make_tuple(json::F("id", &T::ID), json::F("status", &T::Status),
                           json::F("verboseUntil", &T::VerboseUntil, json::Omit::kEmpty),
                           json::F("expiresAt", &T::ExpiresAt));
  }
  bool operator==(const DiagnosticsRequestOutput&) const = default;
};

// When Enabled is false the session fills in nothing else, so the page sees only that flag.
struct DiagnosticsStatusOutput {
  bool Enabled = false;
  std::optional<DiagnosticsRequestOutput> Request;
  std::string VerboseUntil;
  static constexpr auto JsonFields() {
    using T = DiagnosticsStatusOutput;
    return std::make_tuple(json::F("enabled", &T::Enabled), json::F("request", &T::Request, json::Omit::kEmpty),
                           json::F("verboseUntil", &T::VerboseUntil, json::Omit::kEmpty));
  }
};

struct DiagnosticsUploadOutput {
  std::string Code;
  std::string ExpiresAt;
  static constexpr auto JsonFields() {
    using T = DiagnosticsUploadOutput;
    return std::make_tuple(json::F("code", &T::Code), json::F("expiresAt", &T::ExpiresAt));
  }
};

// The session trims the three texts before sending. AttachDiagnostics also decides whether uploads
// must be enabled for the feedback to be accepted.
struct FeedbackInput {
  std::string Type;
  std::string Subject;
  std::string Message;
  bool AttachDiagnostics = false;
  static constexpr auto JsonFields() {
    using T = FeedbackInput;
    return std::make_tuple(json::F("type", &T::Type), json::F("subject", &T::Subject),
                           json::F("message", &T::Message), json::F("attachDiagnostics", &T::AttachDiagnostics));
  }
};

// FeedbackID is set once the service took the feedback, even if the attachment then failed. At
// most one of Diagnostics and AttachmentError is filled, and neither when no attachment was asked
// for.
struct FeedbackOutput {
  std::string FeedbackID;
  std::optional<DiagnosticsUploadOutput> Diagnostics;
  std::string AttachmentError;
  static constexpr auto JsonFields() {
    using T = FeedbackOutput;
    return std::make_tuple(json::F("feedbackId", &T::FeedbackID),
                           json::F("diagnostics", &T::Diagnostics, json::Omit::kEmpty),
                           json::F("attachmentError", &T::AttachmentError, json::Omit::kEmpty));
  }
};

}  // namespace tavro::desktop
