// The page's call bodies through the bridge: any bytes must give a reply
// with a JSON body and never reach the backend with the wrong argument count.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "method_table.h"

namespace {

class CountingBackend : public tavro::shell::BridgeBackend {
 public:
  tavro::base::Result<tavro::json::Value> Call(const tavro::base::Context&, std::string_view method,
                                               const tavro::json::Value& args) override {
    const auto* m = tavro::shell::FindMethodByName(method);
    if (!m || args.size() != static_cast<size_t>(m->args)) std::abort();
    if (method == "GetAppInfo") return tavro::json::Value::object();
    return tavro::base::Fail(tavro::shell::NotImplementedError(method));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingBackend backend;
  static tavro::shell::Bridge bridge({&backend, 1 << 16, nullptr});
  auto reply = bridge.Handle(tavro::base::Background(), std::string_view(reinterpret_cast<const char*>(data), size));
  if (nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) std::abort();
  return 0;
}
