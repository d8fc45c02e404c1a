/*
 * Answers calls from a table loaded once and never changed afterwards. Load checks the form of the
 * answers before it builds the object, and Call relies on that check when it picks an answer. One
 * mutex covers the call counts, the log and the released mark, so the log shows calls in the order
 * they were counted. A held call sleeps on the condition variable until Release.
 */
#include "testing/scripted_backend.h"

#include <sstream>

namespace tavro::shell::testing {

namespace {

base::Error scriptError(std::string text) { return base::Error::New("test script: " + std::move(text)); }

// Checks one answer's form; empty when it is sound.
std::string checkAnswer(const json::Value& a) {
  if (!a.is_object()) return "";
  if (a.contains("$error") && !(a["$error"].is_object() && a["$error"].contains("kind"))) {
    return "$error needs a record with a kind";
  }
  if (a.contains("$after")) {
    if (!a["$after"].is_string() || !a.contains("then") || !a.contains("else")) {
      return "$after needs a method name, \"then\" and \"else\"";
    }
    // Both branches are checked now, since either may be chosen at run time.
    if (auto bad = checkAnswer(a["then"]); !bad.empty()) return bad;
    return checkAnswer(a["else"]);
  }
  if (a.contains("$seq")) {
    if (!a["$seq"].is_array() || a["$seq"].empty()) return "$seq needs a non-empty list";
    for (const auto& each : a["$seq"]) {
      if (auto bad = checkAnswer(each); !bad.empty()) return bad;
    }
  }
  return "";
}

}  // namespace

base::Result<std::unique_ptr<ScriptedBackend>> ScriptedBackend::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(scriptError("cannot read " + path));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::Parse(text.str());
  if (!parsed) return base::Fail(scriptError(path + ": " + parsed.error().Text()));
  json::Value& script = *parsed;
  if (!script.is_object() || !script.contains("answers") || !script["answers"].is_object()) {
    return base::Fail(scriptError(path + " is not an object with \"answers\""));
  }
  for (const auto& [method, answer] : script["answers"].items()) {
    if (auto bad = checkAnswer(answer); !bad.empty()) return base::Fail(scriptError(method + ": " + bad));
  }
  std::string logPath = script.value("log", std::string());
  auto backend = std::unique_ptr<ScriptedBackend>(new ScriptedBackend(script["answers"], logPath));
  // An empty path never opens the stream, and log() then drops its lines.
  if (!logPath.empty() && !backend->log_) return base::Fail(scriptError("cannot write " + logPath));
  return backend;
}

ScriptedBackend::ScriptedBackend(json::Value answers, std::string log_path) : answers_(std::move(answers)) {
  if (!log_path.empty()) log_.open(log_path, std::ios::app);
}

void ScriptedBackend::log(const json::Value& line) {
  // Callers hold mu_, which keeps lines from different threads whole.
  if (!log_.is_open()) return;
  log_ << json::DumpSorted(line) << '\n';
  log_.flush();
}

base::Result<json::Value> ScriptedBackend::Call(const base::Context&, std::string_view method,
                                                const json::Value& args) {
  json::Value answer;
  {
    std::lock_guard lock(mu_);
    log({{"call", method}, {"args", args}});
    // The count goes up before the lookup, so methods without an answer still count for $after,
    // and an $after naming its own method takes "then" from the first call.
    size_t n = counts_[std::string(method)]++;
    auto it = answers_.find(std::string(method));
    if (it == answers_.end()) return json::Value(nullptr);
    answer = *it;
    for (;;) {
      if (answer.is_object() && answer.contains("$after")) {
        answer = counts_.count(answer["$after"].get<std::string>()) ? answer["then"] : answer["else"];
      } else if (answer.is_object() && answer.contains("$seq")) {
        const json::Value& seq = answer["$seq"];
        // With [a, b], calls one, two and three have n = 0, 1 and 2 and get a, b and b.
        // checkAnswer refused empty lists, so size() - 1 cannot wrap.
        answer = seq[std::min(n, seq.size() - 1)];
      } else {
        break;
      }
    }
  }
  if (!answer.is_object()) return answer;
  if (answer.contains("$error")) return base::Fail(RecordError(answer["$error"]));
  if (answer.value("$hang", false)) {
    // Waiting gives up the mutex, so other calls and Release can proceed. The mark is never reset,
    // so later held calls return at once.
    std::unique_lock lock(mu_);
    released_cv_.wait(lock, [&] { return released_; });
    return base::Fail(RecordError({{"kind", "cancelled"}, {"message", "the test backend was released"}}));
  }
  return answer;
}

void ScriptedBackend::RecordEvent(std::string_view name, const json::Value& data) {
  std::lock_guard lock(mu_);
  log({{"event", name}, {"data", data}});
}

void ScriptedBackend::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace tavro::shell::testing
