/*
 * Builds request ids and parameterless envelopes, and turns refusals, time texts and the release
 * channel into errors, times and a socket path.
 */
#include "ipc/protocol.h"

#include "linuxpaths/linuxpaths.h"
#include "version/version.h"

namespace tavro::ipc {

const base::Error ErrServiceUnavailable = base::Error::New("background service unavailable");
const base::Error ErrRequestFailed = base::Error::New("ipc request failed");

std::string RequestID(uint64_t n) {
  return "req-" + std::to_string(n);
}

base::Result<Request> NewRequest(std::string id, std::string method) {
  return Request{std::move(id), std::move(method), json::Value()};
}

// Never looks at resp.ok: DecodeResult checks it first, since even a successful reply would yield
// an error here.
base::Error RefusalError(const Response& resp) {
  if (!resp.error) return ErrRequestFailed;
  return base::MakeError(resp.error->code + ": " + resp.error->message, {}, *resp.error);
}

base::Result<base::Time> ParseTime(std::string_view text) {
  if (text.empty()) return base::Time();
  return base::ParseRFC3339(text);
}

// SystemDefault pairs this path with peer uid 0, so a listener under another uid is refused.
std::string DefaultSocketPath() {
  return linuxpaths::SocketPath(version::AppChannel() == "test");
}

}  // namespace tavro::ipc
