#include "service/network/adapter.h"

namespace tavro::service::network {

base::Error NoopAdapter::Health(const base::Context&) {
  return {};
}
base::Error NoopAdapter::Start(const base::Context&, const StartOptions&) {
  return {};
}
TrafficStats NoopAdapter::Stats(const base::Context&) {
  return {};
}
base::Error NoopAdapter::Stop(const base::Context&) {
  return {};
}

}  // namespace tavro::service::network
