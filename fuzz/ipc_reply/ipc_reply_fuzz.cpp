// Feeds arbitrary bytes to the daemon reply path as the socket would deliver
// them: in two reads split at a point taken from the input, framed, parsed
// into the envelope, then decoded into every result record. A decoded record
// is encoded and decoded again. Nothing may crash, trip a sanitizer or throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/records.h"
#include "ipc/reply.h"

namespace {

using namespace tavro;

template <class T>
void decode(const ipc::Response& resp) {
  T out{};
  if (ipc::DecodeResult(resp, out)) return;
  auto again = json::DecodeText<T>(json::EncodeText(out));
  (void)again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  ipc::ReplyFrame frame;
  std::string buf(input.substr(0, std::min(split, input.size())));
  ipc::ReplyFrame::State st = frame.Scan(buf);
  if (st == ipc::ReplyFrame::State::kMore) {
    buf.append(input.substr(buf.size()));
    st = frame.Scan(buf);
  }
  if (st == ipc::ReplyFrame::State::kTooDeep) return 0;
  if (st == ipc::ReplyFrame::State::kMore && !frame.CompleteAtEnd(buf.size())) return 0;
  if (frame.end() < frame.begin() || frame.end() > buf.size()) __builtin_trap();

  ipc::Response resp;
  if (ipc::ParseReply(std::string_view(buf).substr(frame.begin(), frame.end() - frame.begin()), resp)) return 0;
  decode<ipc::StatusResult>(resp);
  decode<ipc::StartTunnelResult>(resp);
  decode<ipc::StopTunnelResult>(resp);
  decode<ipc::TrafficStats>(resp);
  decode<ipc::XrayVersionResult>(resp);
  decode<ipc::GeoAssetStatusResult>(resp);
  decode<ipc::ApplyKillSwitchResult>(resp);
  decode<ipc::ProbeTunnelResult>(resp);
  decode<ipc::RoutingUpdateResult>(resp);
  decode<ipc::NoResult>(resp);
  return 0;
}
