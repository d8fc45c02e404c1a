// Shared plumbing of the endpoint operations: how a service object builds an
// endpoint and sends it through its (possibly absent) client.
#pragma once

#include <memory>
#include <string>

#include "api/client.h"
#include "api/endpoints.h"

namespace tavro::api::detail {

inline Endpoint authed(std::string path) {
  Endpoint e;
  e.Path = std::move(path);
  e.RequiresAuth = true;
  return e;
}

inline Endpoint open(std::string path) {
  Endpoint e;
  e.Path = std::move(path);
  return e;
}

template <class Out>
Result<Out> call(const std::shared_ptr<Client>& c, const Context& ctx, const Endpoint& ep, const Method& m,
                 const RequestBody& body = std::nullopt) {
  if (!c) return base::Fail(ErrNoClient);
  Out out;
  if (Error e = c->Do(ctx, ep, m, body, DecodeInto(&out))) return base::Fail(e);
  return out;
}

// The reply is decoded and thrown away: a body that is not an object fails.
template <class Dropped = apirecords::MessageResponse>
Error callDropped(const std::shared_ptr<Client>& c, const Context& ctx, const Endpoint& ep, const Method& m,
                  const RequestBody& body = std::nullopt) {
  if (!c) return ErrNoClient;
  Dropped out;
  return c->Do(ctx, ep, m, body, DecodeInto(&out));
}

// The reply body is not read.
inline Error callNotRead(const std::shared_ptr<Client>& c, const Context& ctx, const Endpoint& ep, const Method& m,
                  const RequestBody& body) {
  if (!c) return ErrNoClient;
  return c->Do(ctx, ep, m, body, nullptr);
}

}  // namespace tavro::api::detail
