#include "scenario.h"

#include "base/files.h"
#include "base/strings.h"

namespace tavro::standin {

base::Error Fault::FromJson(const json::Value& v, Fault& out) {
  if (base::Error e = json::DecodeFields(v, out)) return e;
  out.has_result = json::FindMember(v, "result") != nullptr;
  if (out.method.empty()) return base::Error::New("fault without a \"method\"");
  if (!out.params.is_null() && !out.params.is_object()) return base::Error::New("fault \"params\" is not an object");
  return {};
}

bool Fault::Matches(const json::Value& callParams) const {
  if (!params.is_object()) return true;
  for (const auto& [key, want] : params.items()) {
    if (!callParams.is_object() || !callParams.contains(key) || callParams[key] != want) return false;
  }
  return true;
}

json::Value Fault::ToJson() const {
  json::Value obj = json::Value::object();
  json::EncodeFields(*this, obj);
  return obj;
}

base::Error FailStatus::FromJson(const json::Value& v, FailStatus& out) {
  if (base::Error e = json::DecodeFields(v, out)) return e;
  if (out.status != "failed" && out.status != "disconnected") {
    return base::Errorf("failStatus: status {} is neither \"failed\" nor \"disconnected\"", base::Quote(out.status));
  }
  return {};
}

json::Value FailStatus::ToJson() const {
  json::Value obj = json::Value::object();
  json::EncodeFields(*this, obj);
  return obj;
}

base::Result<Scenario> LoadScenario(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(text.error(), "scenario: "));
  auto sc = json::DecodeText<Scenario>(*text);
  if (!sc) return base::Fail(base::Wrap(sc.error(), "scenario " + path + ": "));
  return sc;
}

}  // namespace tavro::standin
