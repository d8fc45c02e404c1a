// Envelopes of the daemon protocol: one newline-terminated JSON request per
// connection, one JSON reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tavro::ipc {

// Every failure to reach or talk to the daemon wraps this sentinel; callers
// tell an unreachable daemon from a refusal by testing for it.
extern const base::Error ErrServiceUnavailable;  // "background service unavailable"
// "ok" false without an "error" object.
extern const base::Error ErrRequestFailed;  // "ipc request failed"

// Why the daemon refused a call. A refusal ("ok" false with this record)
// carries it as the error's payload.
struct Error {
  std::string code;
  std::string message;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("code", &Error::code), json::F("message", &Error::message));
  }
};

struct Request {
  std::string id;      // "req-" + call number
  std::string method;  // one of the protocol's method names
  json::Value params;  // the encoded parameter record; null: the key is left out

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Request::id), json::F("method", &Request::method),
                           json::F("params", &Request::params, json::Omit::kEmpty));
  }
};

struct Response {
  std::string id;  // echoed; never compared
  bool ok = false;
  json::Value result;  // null when absent
  std::optional<Error> error;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Response::id), json::F("ok", &Response::ok),
                           json::F("result", &Response::result, json::Omit::kEmpty),
                           json::F("error", &Response::error, json::Omit::kEmpty));
  }
};

// The id of call number n: "req-<n>".
std::string RequestID(uint64_t n);

// A request without parameters: the "params" key is left out.
base::Result<Request> NewRequest(std::string id, std::string method);
// A request whose parameters are the record encoded on its own first.
template <class P>
base::Result<Request> NewRequest(std::string id, std::string method, const P& params) {
  Request r{std::move(id), std::move(method), json::EncodeValue(params)};
  return r;
}

// Turns a reply into the method's record. On "ok" true an absent, empty or
// null result gives the all-zero record; otherwise the result is decoded into
// a fresh record (left as far as it was decoded when that fails). On "ok" false
// the record stays all-zero and the error is "<code>: <message>" (carrying the
// Error record as payload), or "ipc request failed" without an error object.
base::Error RefusalError(const Response& resp);
template <class T>
base::Error DecodeResult(const Response& resp, T& out) {
  out = T{};
  if (!resp.ok) return RefusalError(resp);
  if (json::Codec<json::Value>::Empty(resp.result)) return {};
  return json::DecodeValue(resp.result, out);
}

// Parses a time as the daemon writes it: RFC 3339 with an optional fraction of
// up to nine digits. An empty text is the zero time.
base::Result<base::Time> ParseTime(std::string_view text);

// The daemon's socket on the current release channel:
// "/run/zelmar/rodudu.sock", or "/run/zelmar-test/rodudu.sock" on the test channel.
std::string DefaultSocketPath();

}  // namespace tavro::ipc
