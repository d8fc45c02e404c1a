// The page's way into the backend: a call names a bound method by its
// identifier and carries its positional arguments as a JSON list. The bridge
// checks the call, runs it on the backend and shapes the answer: the JSON
// result, or the call-error record {message, cause, kind} that the page's
// error decoder reads. Calls, answers and records are the client's one JSON
// model (json::Value); every text the shell writes for the page has the
// members of its objects in byte order of their keys.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::shell {

// What the bridge calls. A failure's text is the backend's error record as a
// JSON object (kind, message, ...), the form App's errors take.
class BridgeBackend {
 public:
  virtual ~BridgeBackend() = default;
  virtual base::Result<json::Value> Call(const base::Context& ctx, std::string_view method,
                                         const json::Value& args) = 0;
};

// The backend's error record for a bound method that no backend answers.
base::Error NotImplementedError(std::string_view method);
// An error whose text is the given record.
base::Error RecordError(const json::Value& record);
// A positional argument the method cannot take (wrong type or value): the
// bridge answers it as a "TypeError" call error, like a wrong count.
extern const base::Error ErrBadArgument;
base::Error BadArgument(std::string text);

struct BridgeReply {
  int status = 200;  // 200 with the result; 4xx/5xx with a call-error record
  std::string body;  // JSON text
};

class Bridge {
 public:
  struct Options {
    BridgeBackend* backend = nullptr;
    // Call bodies larger than this are refused unread.
    size_t max_body = 1 << 20;
    // Told about an exception that escaped a backend call (it is answered as
    // an internal error and the process carries on).
    std::function<void(std::string_view what)> on_exception;
  };
  explicit Bridge(Options opts);

  size_t max_body() const { return opts_.max_body; }
  // Runs one call body {"id": <uint32>, "args": [...]} to its reply. Safe to
  // call from any thread; never throws.
  BridgeReply Handle(const base::Context& ctx, std::string_view body) const;
  // Runs the calls of one body {"calls": [<call body>, ...]} one after the
  // other and answers them together: a list with, for each call in order,
  // {"body": <its reply text>, "status": <its reply status>}. A poll round
  // that reads several answers at once sends them so; a body that is not
  // such a list (or holds more than kMaxBatch calls) is answered 400.
  BridgeReply HandleBatch(const base::Context& ctx, std::string_view body) const;
  static constexpr size_t kMaxBatch = 16;

  // The call-error records.
  static std::string CallError(std::string_view kind, std::string_view message);
  static std::string BackendFailure(const base::Error& err);

 private:
  Options opts_;
};

}  // namespace tavro::shell
