/*
 * Checks a JSON call, finds its method by id, runs it on the backend and turns the outcome,
 * including an exception from the backend, into a status and JSON text. HandleBatch sends each
 * element through Handle, so single and batched calls obey the same rules. Both are const and work
 * from the options, so the bridge itself keeps no state between calls.
 */
#include "bridge.h"

#include <exception>

#include <fmt/format.h>

#include "method_table.h"

namespace tavro::shell {
namespace {

// The backend record an error text holds: the text itself when it is a JSON
// object with a text kind, else an internal-error record around the text.
json::Value backendRecord(const std::string& text) {
  // {"kind":"offline"} is returned as parsed, while the plain text disk full becomes
  // {"kind":"internal","message":"disk full"}.
  auto parsed = json::Parse(text);
  if (parsed && parsed->is_object() && parsed->contains("kind") && (*parsed)["kind"].is_string()) {
    return std::move(*parsed);
  }
  return json::Value{{"kind", "internal"}, {"message", text}};
}

}  // namespace

base::Error RecordError(const json::Value& record) { return base::Error::New(json::DumpSorted(record)); }

const base::Error ErrBadArgument = base::Error::New("bad bridge argument");
base::Error BadArgument(std::string text) { return base::Error::New(std::move(text)).Tagged(ErrBadArgument); }

base::Error NotImplementedError(std::string_view method) {
  return RecordError(
      json::Value{{"kind", "not_implemented"}, {"message", fmt::format("{} is not available yet", method)}});
}

Bridge::Bridge(Options opts) : opts_(std::move(opts)) {}

std::string Bridge::CallError(std::string_view kind, std::string_view message) {
  return json::DumpSorted(json::Value{{"message", message}, {"kind", kind}});
}

// The error text appears twice: raw in message and as an object in cause.
std::string Bridge::BackendFailure(const base::Error& err) {
  return json::DumpSorted(
      json::Value{{"message", err.Text()}, {"cause", backendRecord(err.Text())}, {"kind", "RuntimeError"}});
}

BridgeReply Bridge::HandleBatch(const base::Context& ctx, std::string_view body) const {
  if (body.size() > opts_.max_body) return {413, CallError("TypeError", "bridge call too large")};
  auto parsed = json::Parse(body);
  // The tests run left to right, so calls is looked up only once the body is known to be an object
  // that has it. 16 calls pass; 0 or 17 are refused.
  if (!parsed || !parsed->is_object() || !parsed->contains("calls") || !(*parsed)["calls"].is_array() ||
      (*parsed)["calls"].empty() || (*parsed)["calls"].size() > kMaxBatch) {
    return {400, CallError("TypeError", "malformed bridge call")};
  }
  json::Value answers = json::Value::array();
  for (const json::Value& call : (*parsed)["calls"]) {
    // A failing call does not stop the rest: its status sits in its own entry and the batch still
    // answers 200.
    BridgeReply reply = Handle(ctx, json::Dump(call));
    answers.push_back(json::Value{{"body", std::move(reply.body)}, {"status", reply.status}});
  }
  return {200, json::DumpSorted(answers)};
}

BridgeReply Bridge::Handle(const base::Context& ctx, std::string_view body) const {
  if (body.size() > opts_.max_body) return {413, CallError("TypeError", "bridge call too large")};
  // Through the client's codec; a body it refuses is answered like any other
  // malformed call.
  auto parsed = json::Parse(body);
  if (!parsed) return {400, CallError("TypeError", "malformed bridge call")};
  const json::Value& call = *parsed;
  // The id is compared as 64 bits before it is narrowed; 4294967296 would otherwise wrap to 0 and
  // be looked up as that id.
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned() ||
      call["id"].get<uint64_t>() > 0xFFFFFFFFu || !call.contains("args") || !call["args"].is_array()) {
    return {400, CallError("TypeError", "malformed bridge call")};
  }
  uint32_t id = static_cast<uint32_t>(call["id"].get<uint64_t>());
  const BoundMethod* method = FindMethod(id);
  if (!method) return {404, CallError("ReferenceError", fmt::format("no bound method with id {}", id))};
  const json::Value& args = call["args"];
  if (args.size() != static_cast<size_t>(method->args)) {
    return {400, CallError("TypeError", fmt::format("{} takes {} argument{}, got {}", method->name, method->args,
                                                    method->args == 1 ? "" : "s", args.size()))};
  }
  if (!opts_.backend) return {500, BackendFailure(NotImplementedError(method->name))};
  try {
    auto result = opts_.backend->Call(ctx, method->name, args);
    // Tested before the general failure, which would match too and answer 500.
    if (!result && base::Is(result.error(), ErrBadArgument)) {
      return {400, CallError("TypeError", result.error().Text())};
    }
    if (!result) return {500, BackendFailure(result.error())};
    return {200, json::DumpSorted(*result)};
  } catch (const std::exception& e) {
    // The exception's text goes to on_exception only; the page gets the fixed record below.
    if (opts_.on_exception) opts_.on_exception(e.what());
  } catch (...) {
    if (opts_.on_exception) opts_.on_exception("unknown exception");
  }
  return {500, BackendFailure(RecordError(json::Value{{"kind", "internal"}, {"message", "internal error"}}))};
}

}  // namespace tavro::shell
