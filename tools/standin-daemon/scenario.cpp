#include "scenario.h"

#include "base/files.h"

namespace tavro::standin {

base::Error Fault::FromJson(const json::Value& v, Fault& out) {
  if (base::Error e = json::DecodeFields(v, out)) return e;
  out.has_result = json::FindMember(v, "result") != nullptr;
  if (out.method.empty()) return base::Error::New("fault without a \"method\"");
  return {};
}

json::Value Fault::ToJson() const {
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
