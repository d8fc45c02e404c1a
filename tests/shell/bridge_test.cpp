// The page bridge: method identifiers, call checking and the call-error
// records, checked against the decoder cases the interface shares.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge.h"
#include "method_table.h"
#include "placeholder_backend.h"

namespace tavro::shell {
namespace {

// What the backend is handed and answers is the client's JSON model; the
// bridge's texts are read as the page reads them, where the order of an
// object's members carries no meaning.
using Value = ::tavro::json::Value;
using nlohmann::json;

TEST(MethodIds, KnownVectorsAndTheGeneratedTable) {
  struct Case {
    const char* name;
    uint32_t id;
  };
  const Case cases[] = {{"ConnectNode", 1805891266u}, {"GetConnectionState", 635540721u}, {"StopTunnel", 3631573282u},
                        {"GetAppInfo", 2521177579u}};
  for (const auto& c : cases) {
    EXPECT_EQ(MethodId(c.name), c.id) << c.name;
    const BoundMethod* m = FindMethodByName(c.name);
    // The assertion ends the test on a failed lookup, because the next line reads through the
    // pointer.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->id, c.id);
  }
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  // One byte takes a single FNV-1a round: the 32-bit offset basis 2166136261 is xored with 0x61
  // and multiplied by the prime 16777619, modulo 2^32. A wrong prime, or multiplying before the
  // xor, changes this value.
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
}

TEST(MethodIds, TableMatchesTheListAndIsUnique) {
  // The list is read from the source tree, so the run needs TAVRO_SOURCE_DIR set to the root of
  // that tree.
  std::ifstream in(std::string(std::getenv("TAVRO_SOURCE_DIR")) + "/app/desktop/bound-methods.txt");
  ASSERT_TRUE(in);
  std::map<std::string, int> listed;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name;
    // A line that has a name but no count leaves -1 here, so it cannot pass for a method that
    // takes zero arguments.
    int args = -1;
    f >> name >> args;
    listed[name] = args;
  }
  auto methods = BoundMethods();
  EXPECT_EQ(methods.size(), 118u);
  // Compare the sizes before the loop below: its listed[...] lookup inserts any absent name with
  // count 0 and would change the size.
  EXPECT_EQ(listed.size(), methods.size());
  std::set<uint32_t> ids;
  for (const auto& m : methods) {
    // insert() reports false for an id already seen, so two names hashing to the same 32-bit id
    // fail here. The page sends just the id, and a collision would make the call ambiguous.
    EXPECT_TRUE(ids.insert(m.id).second) << m.name;
    EXPECT_EQ(m.id, MethodId(m.name)) << m.name;
    EXPECT_EQ(listed[std::string(m.name)], m.args) << m.name;
    // Comparing addresses requires BoundMethods() to return a view of the same table that
    // FindMethod() searches. Returning a copied container would fail this even with equal
    // contents.
    EXPECT_EQ(FindMethod(m.id), &m);
  }
  EXPECT_EQ(FindMethodByName("StartTunnel"), nullptr);
  EXPECT_EQ(FindMethodByName("ServiceShutdown"), nullptr);
  // Argument counts of the methods the page has no wrapper for.
  const std::pair<const char*, int> unused[] = {{"GetXrayVersion", 0}, {"HandleDeepLink", 1}, {"LoadServers", 2},
                                                {"RegisterGuest", 0},  {"DismissCryptoCheckout", 0},
                                                {"QuickConnectTarget", 0}, {"ReconnectNode", 1}, {"SetSelectedNode", 1}};
  for (auto [name, args] : unused) {
    ASSERT_NE(FindMethodByName(name), nullptr) << name;
    EXPECT_EQ(FindMethodByName(name)->args, args) << name;
  }
}

// A backend that records what reached it and answers from a script.
class ScriptedBackend : public BridgeBackend {
 public:
  // Must be assigned before the first call that gets through the bridge, since calling an empty
  // std::function throws std::bad_function_call.
  std::function<base::Result<Value>(std::string_view, const Value&)> answer;
  std::vector<std::string> calls;
  base::Result<Value> Call(const base::Context&, std::string_view method, const Value& args) override {
    // Recorded before the script runs, so a call whose script fails or throws still counts as
    // having reached the backend.
    calls.emplace_back(method);
    return answer(method, args);
  }
};

// Builds a call as the page would send it. The id is hashed from the name without a table lookup,
// so a body can also be made for a name that is not bound, such as StartTunnel. For a call without
// arguments pass json::array(); empty braces would give a JSON null instead of a list.
std::string callBody(std::string_view method, json args) {
  return json{{"id", MethodId(method)}, {"args", std::move(args)}}.dump();
}

TEST(Bridge, RefusedCallsNeverReachTheBackend) {
  ScriptedBackend backend;
  // The script would succeed for any method, so a call that slipped past the checks would show up
  // as a wrong status as well as an entry in backend.calls.
  backend.answer = [](std::string_view, const Value&) -> base::Result<Value> { return Value(nullptr); };
  // The cap of 256 bytes is large enough for the short bodies below, while the row with 300 filler
  // characters exceeds it.
  Bridge bridge({&backend, 256, nullptr});
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* kind;
    const char* message;
  };
  // 2521177579 is the id of GetAppInfo, so the rows using it differ from a valid call in just the
  // one defect they name. 4294967296 is 2^32, one past the largest uint32_t: narrowing it silently
  // would look up id 0 instead of rejecting the body.
  const Case cases[] = {
      {"too few arguments", callBody("VerifyLoginCode", {"a@b.c"}), 400, "TypeError",
       "VerifyLoginCode takes 2 arguments, got 1"},
      {"too many arguments", callBody("GetAppInfo", {1}), 400, "TypeError", "GetAppInfo takes 0 arguments, got 1"},
      {"one argument named singular", callBody("ConnectNode", json::array()), 400, "TypeError",
       "ConnectNode takes 1 argument, got 0"},
      {"unknown id", R"({"id":1,"args":[]})", 404, "ReferenceError", "no bound method with id 1"},
      {"the tunnel method is not bound", callBody("StartTunnel", {json::object()}), 404, "ReferenceError", nullptr},
      {"not JSON", "{", 400, "TypeError", "malformed bridge call"},
      {"id as text", R"({"id":"2521177579","args":[]})", 400, "TypeError", "malformed bridge call"},
      {"negative id", R"({"id":-1,"args":[]})", 400, "TypeError", "malformed bridge call"},
      {"id above 32 bits", R"({"id":4294967296,"args":[]})", 400, "TypeError", "malformed bridge call"},
      {"args not a list", R"({"id":2521177579,"args":{}})", 400, "TypeError", "malformed bridge call"},
      {"args missing", R"({"id":2521177579})", 400, "TypeError", "malformed bridge call"},
      {"body over the cap", callBody("RequestLoginCode", {std::string(300, 'x')}), 413, "TypeError",
       "bridge call too large"},
  };
  for (const auto& c : cases) {
    BridgeReply reply = bridge.Handle(base::Background(), c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    json record = json::parse(reply.body);
    EXPECT_EQ(record["kind"], c.kind) << c.name;
    // A null message in the table means the text is not compared; the status and kind still are.
    if (c.message) {
      EXPECT_EQ(record["message"], c.message) << c.name;
    }
    // A refusal carries no cause, unlike a backend failure, whose record is found there.
    EXPECT_FALSE(record.contains("cause")) << c.name;
  }
  EXPECT_TRUE(backend.calls.empty());
}

TEST(Bridge, ResultsAndBackendFailures) {
  ScriptedBackend backend;
  backend.answer = [](std::string_view method, const Value& args) -> base::Result<Value> {
    if (method == "GetAppInfo") return Value{{"name", "Zelmar VPN"}};
    if (method == "StopTunnel") return args[0];
    if (method == "Logout") return base::Fail(base::Error::New("plain failure text"));
    if (method == "DeleteAccount") throw std::runtime_error("boom");
    return base::Fail(NotImplementedError(method));
  };
  std::vector<std::string> exceptions;
  // The callback captures exceptions by reference, so the vector is declared before the bridge and
  // outlives it.
  Bridge bridge({&backend, 1 << 20, [&](std::string_view w) { exceptions.emplace_back(w); }});

  auto ok = bridge.Handle(base::Background(), callBody("GetAppInfo", json::array()));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), (json{{"name", "Zelmar VPN"}}));
  auto echoed = bridge.Handle(base::Background(), callBody("StopTunnel", {"user"}));
  // The body is the JSON text of the result, so a plain string arrives with its quotes.
  EXPECT_EQ(echoed.body, "\"user\"");

  auto ni = json::parse(bridge.Handle(base::Background(), callBody("ConnectNode", {"n-1"})).body);
  EXPECT_EQ(ni["kind"], "RuntimeError");
  EXPECT_EQ(ni["cause"]["kind"], "not_implemented");
  // The record travels twice: as an object under cause and as JSON text inside message. Both
  // copies must agree, because a decoder may have just one of them to work from.
  EXPECT_EQ(json::parse(ni["message"].get<std::string>()), ni["cause"]);

  // A failure that is not a record becomes an internal record around its text.
  auto plain = json::parse(bridge.Handle(base::Background(), callBody("Logout", json::array())).body);
  EXPECT_EQ(plain["message"], "plain failure text");
  EXPECT_EQ(plain["cause"], (json{{"kind", "internal"}, {"message", "plain failure text"}}));

  auto thrown = bridge.Handle(base::Background(), callBody("DeleteAccount", json::array()));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(json::parse(thrown.body)["cause"]["kind"], "internal");
  // The callback hears of thrown exceptions alone. The ConnectNode and Logout failures above were
  // returned as results and left no entry.
  EXPECT_EQ(exceptions, std::vector<std::string>{"boom"});
}

// The texts the page gets have every object's members in byte order of their
// keys, whatever order the backend built them in.
TEST(Bridge, ABatchAnswersEachCallInOrderAsItsOwnCallWould) {
  ScriptedBackend backend;
  backend.answer = [](std::string_view method, const Value& args) -> base::Result<Value> {
    if (method == "GetRecoveryStatus") return Value{{"recovering", false}};
    if (method == "StopTunnel") return args[0];
    return base::Fail(RecordError(Value{{"kind", "network"}, {"message", "offline"}}));
  };
  Bridge bridge({&backend, 4096, nullptr});
  // The five calls cover a success, a backend failure, an echoed argument, a wrong argument count
  // (ConnectNode takes one) and an unknown id. The last two are refused by the bridge, so the
  // backend sees three.
  const std::string calls[] = {callBody("GetRecoveryStatus", json::array()), callBody("GetConnectProgress", json::array()),
                               callBody("StopTunnel", {"user"}), callBody("ConnectNode", json::array()),
                               R"({"id":1,"args":[]})"};
  json batch = json::object();
  // The first push_back turns the null created by batch["calls"] into an array.
  for (const auto& c : calls) batch["calls"].push_back(json::parse(c));
  BridgeReply reply = bridge.HandleBatch(base::Background(), batch.dump());
  // The batch as a whole answers 200 although some of its calls fail; each call's own status is
  // inside its answer.
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answers = json::parse(reply.body);
  ASSERT_EQ(answers.size(), std::size(calls));
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"GetRecoveryStatus", "GetConnectProgress", "StopTunnel"}));
  backend.calls.clear();
  for (size_t i = 0; i < std::size(calls); ++i) {
    BridgeReply alone = bridge.Handle(base::Background(), calls[i]);
    EXPECT_EQ(answers[i]["status"], alone.status) << i;
    // Each answer holds the body as a string of JSON text, not as a nested object, so it can be
    // compared directly with the body of a single call.
    EXPECT_EQ(answers[i]["body"], alone.body) << i;
  }
  EXPECT_EQ(answers[0]["body"], R"({"recovering":false})");

  // Bodies that are not a list of calls reach nothing.
  backend.calls.clear();
  json tooMany = json::object();
  // The inclusive bound makes kMaxBatch + 1 calls, one more than a batch may hold. Each call is
  // valid by itself, so the count is what gets the whole batch refused.
  for (size_t i = 0; i <= Bridge::kMaxBatch; ++i) tooMany["calls"].push_back(json::parse(calls[0]));
  for (const std::string& bad : {std::string("{"), std::string(R"({"calls":[]})"), std::string(R"({"calls":{}})"),
                                 std::string(R"([{"id":1,"args":[]}])"), tooMany.dump()}) {
    BridgeReply r = bridge.HandleBatch(base::Background(), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body)["message"], "malformed bridge call") << bad;
  }
  // 5000 spaces are not valid JSON either, so getting 413 rather than 400 shows that the size is
  // checked before the text is parsed.
  EXPECT_EQ(bridge.HandleBatch(base::Background(), std::string(5000, ' ')).status, 413);
  EXPECT_TRUE(backend.calls.empty());
}

TEST(Bridge, AnswerTextsHaveTheirMembersInKeyOrder) {
  ScriptedBackend backend;
  backend.answer = [](std::string_view method, const Value&) -> base::Result<Value> {
    if (method == "GetAppConfig") {
      // The members are built out of order at each level. Byte order puts "B" (0x42) before "a"
      // (0x61) and "b" (0x62), and the sorting must also reach the object inside the array.
      return Value{{"b", 1}, {"a", {{"d", true}, {"c", "x"}}}, {"B", Value::array({Value{{"z", 0}, {"y", nullptr}}})}};
    }
    if (method == "GetDebugInfo") {
      return base::Fail(RecordError(Value{{"nodeId", "n-1"}, {"message", "gone"}, {"kind", "node_not_found"}}));
    }
    return base::Fail(NotImplementedError(method));
  };
  Bridge bridge({&backend, 1 << 20, nullptr});
  struct Case {
    const char* method;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GetAppConfig", 200, R"({"B":[{"y":null,"z":0}],"a":{"c":"x","d":true},"b":1})"},
      {"GetDebugInfo", 500,
       R"({"cause":{"kind":"node_not_found","message":"gone","nodeId":"n-1"},"kind":"RuntimeError",)"
       R"("message":"{\"kind\":\"node_not_found\",\"message\":\"gone\",\"nodeId\":\"n-1\"}"})"},
      {"GetXrayVersion", 500,
       R"({"cause":{"kind":"not_implemented","message":"GetXrayVersion is not available yet"},"kind":"RuntimeError",)"
       R"("message":"{\"kind\":\"not_implemented\",\"message\":\"GetXrayVersion is not available yet\"}"})"},
  };
  for (const auto& c : cases) {
    BridgeReply reply = bridge.Handle(base::Background(), callBody(c.method, json::array()));
    EXPECT_EQ(reply.status, c.status) << c.method;
    // Compares the raw text, since parsing both sides would hide the order of members that this
    // test is about. In the failure rows the record nested as text in message must be sorted too.
    EXPECT_EQ(reply.body, c.body) << c.method;
  }
  EXPECT_EQ(bridge.Handle(base::Background(), "{").body, R"({"kind":"TypeError","message":"malformed bridge call"})");
}

// The page's decoder, written from its rules, to prove the shared cases
// consistent: what the shell sends decodes to what the interface expects.
json decodeValue(const json& v, int depth) {
  // Callers start at depth 0, so a record may sit under at most three wrappers. The limit ends the
  // recursion on deeper nesting, and a null result means that nothing could be decoded.
  if (depth > 3 || v.is_null()) return nullptr;
  json rec = v;
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    // Text in front of the first brace is skipped, so a prefix such as "Error: " before the record
    // does no harm.
    auto brace = t.find('{');
    if (brace == std::string::npos) return nullptr;
    // With exceptions turned off, a parse failure yields a discarded value, which is handled as
    // undecodable text.
    rec = json::parse(t.substr(brace), nullptr, false);
    if (rec.is_discarded()) return nullptr;
  }
  if (!rec.is_object() || !rec.contains("kind") || !rec["kind"].is_string()) return nullptr;
  const std::string kind = rec["kind"];
  // These three kinds are wrappers, not records. The cause is tried first and the message second:
  // a RuntimeError without a cause whose message is {"kind":"network"} as text decodes to the
  // network record. If neither decodes, the result is null and the wrapper itself is not returned.
  if (kind == "RuntimeError" || kind == "TypeError" || kind == "ReferenceError") {
    json inner = decodeValue(rec.value("cause", json(nullptr)), depth + 1);
    if (inner.is_null()) inner = decodeValue(rec.value("message", json(nullptr)), depth + 1);
    return inner;
  }
  return rec;
}

// A failure as the page's runtime throws it: an error whose message is the
// answered text (with an optional cause), or a plain value.
json pageError(const json& failure) {
  bool isError = !failure.contains("value");
  json message = isError ? failure.value("text", json("")) : failure["value"];
  std::string raw = message.is_string() ? message.get<std::string>() : message.dump();
  json rec = decodeValue(message, 0);
  // The separate cause is a fallback for errors whose text holds no record; a plain thrown value
  // has none to consult.
  if (rec.is_null() && isError) rec = decodeValue(failure.value("cause", json(nullptr)), 0);
  static const std::set<std::string> presentable = {"N1", "N2", "N3", "N4", "T1", "S2", "V2", "A1"};
  if (rec.is_null()) return {{"kind", "unknown"}, {"message", raw}};
  json out = rec;
  // The code is removed here and put back below if it is a string in the presentable set, so any
  // other code is dropped from the result.
  out.erase("networkCode");
  std::string msg = rec.contains("message") && rec["message"].is_string() ? rec["message"].get<std::string>() : "";
  // The message falls back from the record's own text to the raw failure text and then to the
  // kind, so it is not left empty while the kind has text.
  out["message"] = !msg.empty() ? msg : !raw.empty() ? raw : out["kind"].get<std::string>();
  std::string code = rec.contains("networkCode") && rec["networkCode"].is_string() ? rec["networkCode"].get<std::string>() : "";
  if (presentable.count(code)) out["networkCode"] = code;
  return out;
}

TEST(Bridge, SharedDecoderCases) {
  std::ifstream in(std::string(std::getenv("TAVRO_SOURCE_DIR")) + "/tests/data/bridge/decoder-cases.json");
  ASSERT_TRUE(in);
  json doc = json::parse(in);
  ASSERT_GE(doc["cases"].size(), 10u);
  ScriptedBackend backend;
  // The script reads this by reference, so each case must set it before calling the bridge.
  Value current;
  backend.answer = [&](std::string_view, const Value&) -> base::Result<Value> {
    return base::Fail(RecordError(current));
  };
  Bridge bridge({&backend, 1 << 20, nullptr});
  int shellMade = 0;
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    json got = pageError(c["failure"]);
    // Compares the members that expect names; additional members in the decoded record are not
    // reported.
    for (auto& [k, v] : c["expect"].items()) EXPECT_EQ(got[k], v) << k;
    // The loop above cannot notice a member that expect leaves out, so an unwanted networkCode
    // needs its own check.
    if (c["expect"].value("networkCode", json()).is_null()) {
      EXPECT_FALSE(got.contains("networkCode"));
    }
    // A case whose text is a backend record as the shell wraps it (or a call
    // the shell refuses) is exactly what the shell sends.
    json text = json::parse(c["failure"].value("text", std::string()), nullptr, false);
    bool wrapped = c.contains("backend") && text.is_object() && text.contains("cause") && text["cause"] == c["backend"];
    // Other cases describe failures in shapes the shell does not produce; they test the decoder
    // alone and skip the round trip through the bridge.
    if (!wrapped && !c.contains("shell")) continue;
    ++shellMade;
    current = Value(c.value("backend", json::object()));
    // ConnectNode with one argument passes the bridge's checks, so the call reaches the script and
    // fails with the case's record. A shell case supplies its own method and arguments instead.
    std::string method = c.contains("shell") ? c["shell"]["method"].get<std::string>() : "ConnectNode";
    json args = c.contains("shell") ? c["shell"]["args"] : json::array({"n-1"});
    BridgeReply reply = bridge.Handle(base::Background(), callBody(method, args));
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body), text);
  }
  // Without this minimum, a change in the data file that made each case skip the round trip would
  // go unnoticed.
  EXPECT_GE(shellMade, 3);
}

TEST(PlaceholderBackend, AppInfoAndNothingElse) {
  PlaceholderBackend backend;
  auto info = backend.Call(base::Background(), "GetAppInfo", Value::array());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "Zelmar VPN");
  EXPECT_EQ((*info)["platform"], "linux");
  // The scope is built from the channel the same answer reports, so the check holds whichever
  // channel is set.
  EXPECT_EQ((*info)["storageScope"], "zelmar." + (*info)["channel"].get<std::string>());
  // Deep links belong to App's own queue.
  for (const char* method : {"HandleDeepLink", "TakeDeepLinks", "ConnectNode"}) {
    auto other = backend.Call(base::Background(), method, Value::array({"zelmar://account"}));
    ASSERT_FALSE(other) << method;
    // The error's text is itself the JSON record, so it is parsed before its kind is read.
    EXPECT_EQ(json::parse(other.error().Text())["kind"], "not_implemented") << method;
  }
}

}  // namespace
}  // namespace tavro::shell
