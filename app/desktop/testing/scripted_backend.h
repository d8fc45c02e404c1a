// A backend for developer and test builds: it answers the page's bound calls
// from a JSON script file instead of App, so a test can put the real page in
// the real window into any state (a gate, a notice, a prompt) without the
// service. Release builds do not contain it.
//
// The script: {"answers": {<method>: <answer>, ...}, "log": "<path>"}. An
// answer is one of
//   any JSON value          the call's result
//   {"$error": {record}}    a failure carrying that error record
//   {"$hang": true}         held until the backend is released, then "cancelled"
//   {"$seq": [a, b, ...]}   the n-th call takes the n-th answer, the last repeats
//   {"$after": "<Method>", "then": a, "else": b}
//                           a once the page has called Method, b before
// A method the script does not name answers null. Every call, and every page
// event handed to RecordEvent, is appended to the log as one JSON line:
// {"call": <method>, "args": [...]} or {"event": <name>, "data": ...}.
#pragma once

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge.h"

namespace tavro::shell::testing {

class ScriptedBackend : public BridgeBackend {
 public:
  // Reads and checks the script; an error names what is wrong with it.
  static base::Result<std::unique_ptr<ScriptedBackend>> Load(const std::string& path);

  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override;

  // Logs a page event the shell received.
  void RecordEvent(std::string_view name, const json::Value& data);
  // Ends every held call and every later one at once; for shutdown.
  void Release();

 private:
  ScriptedBackend(json::Value answers, std::string log_path);
  void log(const json::Value& line);

  const json::Value answers_;
  std::mutex mu_;  // leaf lock over the call counts, the log and the released mark
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, size_t, std::less<>> counts_;
  std::ofstream log_;
};

}  // namespace tavro::shell::testing
