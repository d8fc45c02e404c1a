// The bridge's backend over App: one binding per bound method that App has,
// each decoding the page's positional arguments into the method's own
// parameter types, running the method and encoding its record. A method App
// does not have yet is handed to the fallback backend (or answers
// "not_implemented"). App's failures cross as their AppError record.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridge.h"

namespace tavro::desktop {
class App;
}

namespace tavro::shell {

class AppBackend : public BridgeBackend {
 public:
  // One bound method: decodes args, calls App, encodes the result.
  using Binding =
      std::function<base::Result<json::Value>(desktop::App&, const base::Context&, const json::Value& args)>;

  // fallback answers the methods App has no binding for (may be null).
  AppBackend(desktop::App& app, BridgeBackend* fallback = nullptr);

  base::Result<json::Value> Call(const base::Context& ctx, std::string_view method, const json::Value& args) override;

  // Whether App answers the method itself.
  bool Binds(std::string_view method) const;

  // The methods App answers, each with the number of page arguments its
  // parameters take.
  static std::map<std::string, int> BoundByApp();

  struct Entry {
    Binding call;
    int args = 0;
  };

 private:
  desktop::App& app_;
  BridgeBackend* fallback_;
  const std::map<std::string, Entry, std::less<>>& bindings_;
};

}  // namespace tavro::shell
