// A session coordinator over real files (the vault with its key file, the
// session store) and the scripted authentication service, on a fake clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/fake_auth_service.h"
#include "auth/login_manager.h"
#include "auth/session_coordinator.h"
#include "auth/token_vault.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "test_support/temp_dir.h"

namespace tavro::test {

class CoordinatorRig {
 public:
  explicit CoordinatorRig(auth::CoordinatorHooks extra = {}) : dir_(tmp_.File("data")) {
    auto hooks = extra;
    auto chain1 = [](auto& slot, auto record) {
      auto prev = slot;
      slot = [prev, record](auto&&... args) {
        record(args...);
        if (prev) prev(args...);
      };
    };
    chain1(hooks.onCleared, [this](const base::Context&) { note("cleared"); });
    chain1(hooks.onLogoutCleared, [this](const base::Context&) { note("logoutCleared"); });
    chain1(hooks.onRebuilt, [this](const base::Context&, const auth::Session& s) { note("rebuilt:" + s.UserID); });
    chain1(hooks.onGuestIdentityChanged,
           [this](const std::string& prev, const auth::Session& s) { note("identity:" + prev + "->" + s.UserID); });
    chain1(hooks.onGuestRebuilt,
           [this](const base::Context&, uint64_t gen) { note("guestRebuilt:" + std::to_string(gen)); });
    chain1(hooks.diagnose, [this](const std::string& line) { note("diag:" + line); });
    coord_ = std::make_unique<auth::SessionCoordinator>(auth::SessionCoordinatorOptions{
        .login = auth::LoginManager({
            .authService = service_,
            .sessionStore = Store(),
            .deviceIDProvider = [](const base::Context&) -> base::Result<std::string> { return "dev-1"; },
            .appVersion = "1.1.7",
        }),
        .store = Store(),
        .hasToken = [v = vault_] { return v->HasToken(); },
        .hooks = hooks,
        .clock = clock_,
        .generation = generation_,
    });
  }

  auth::SessionCoordinator& C() { return *coord_; }
  FakeAuthService& Service() { return *service_; }
  base::FakeClock& Clock() { return clock_; }
  // The generation source handed to the coordinator, as a request frame reads it.
  const base::GenerationSource& Generation() const { return *generation_; }
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return base::JoinPath(dir_, name); }
  auth::SessionStore Store() const { return auth::SessionStore(File("session.json"), vault_); }
  std::shared_ptr<auth::ProtectedTokenStore> Vault() const { return vault_; }

  // Which of "session.json" (S) and "token.bin" (T) are on disk; "-" for neither.
  std::string Files() const {
    std::string out;
    if (base::FileExists(File("session.json"))) out += "S";
    if (base::FileExists(File("token.bin"))) out += "T";
    return out.empty() ? "-" : out;
  }

  // Hook calls and support-log lines since the last call, in order.
  std::string TakeEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = base::Join(events_, ",");
    events_.clear();
    return out;
  }

 private:
  void note(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }

  TempDir tmp_;
  std::string dir_;
  base::FakeClock clock_;
  std::shared_ptr<base::GenerationSource> generation_ = std::make_shared<base::GenerationSource>();
  std::shared_ptr<FakeAuthService> service_ = std::make_shared<FakeAuthService>();
  std::shared_ptr<auth::ProtectedTokenStore> vault_ =
      std::make_shared<auth::ProtectedTokenStore>(auth::ProtectedTokenStoreOptions{
          .path = base::JoinPath(dir_, "token.bin"),
          .legacyPath = base::JoinPath(dir_, "token.txt"),
          .codec = std::make_shared<auth::LinuxCodec>(dir_, nullptr),
      });
  std::mutex mu_;
  std::vector<std::string> events_;
  std::unique_ptr<auth::SessionCoordinator> coord_;
};

}  // namespace tavro::test
