#include "service/engine/router_registration.h"

namespace tavro::service::engine {

base::Error RegisterSwappableRouter() {
  return {};
}

}  // namespace tavro::service::engine
