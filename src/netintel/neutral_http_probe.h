// The default neutral probe: a plain-HTTP GET of a public connectivity-check
// page whose fixed body says that the internet works. A network's sign-in
// page, a redirect or any other body means it does not.
#pragma once

#include <functional>
#include <string>

#include "httptransport/transport.h"
#include "base/context.h"

namespace tavro::netintel {

struct NeutralCheckPage {
  std::string url = "http://www.msftconnecttest.com/connecttest.txt";
  std::string body = "Microsoft Connect Test";  // the page's fixed text, compared byte for byte
};

inline constexpr size_t kNeutralMaxBody = 4096;

// One probe over `transport`: at most 5 s (and the context), redirects not
// followed, at most 4096 bytes read. `onHeader` hears the answer's headers
// before the body is judged.
bool NeutralHTTPProbe(const base::Context& ctx, httptransport::Transport& transport, const NeutralCheckPage& page,
                      const std::function<void(const httptransport::HTTPHeaders&)>& onHeader);

}  // namespace tavro::netintel
