#include "netintel/neutral_http_probe.h"

#include "netintel/neutral_probe.h"

namespace tavro::netintel {

bool NeutralHTTPProbe(const base::Context& ctx, httptransport::Transport& transport, const NeutralCheckPage& page,
                      const std::function<void(const httptransport::HTTPHeaders&)>& onHeader) {
  if (page.url.empty()) return false;
  httptransport::HTTPRequest req;
  req.method = "GET";
  req.url = page.url;
  req.follow_redirects = false;
  req.timeout = kNeutralProbeTimeout;
  req.max_body = kNeutralMaxBody;
  auto resp = transport.Do(ctx, req);
  if (!resp) return false;
  if (onHeader) onHeader(resp->headers);
  return resp->status == 200 && resp->body == page.body;
}

}  // namespace tavro::netintel
