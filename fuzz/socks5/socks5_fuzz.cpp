// The SOCKS5 client's reply parsing: the input is whatever a proxy sends back
// (greeting answer, CONNECT reply, bound address), delivered in pieces whose
// sizes come from the input too. The first byte picks the target host form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "reachability/socks5.h"

namespace {

using tavro::reachability::Stream;

class Replay : public Stream {
 public:
  Replay(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  tavro::base::Error Write(std::string_view data) override {
    written_ += data.size();
    return {};
  }
  tavro::base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (pos_ >= n_) return tavro::base::Fail(tavro::base::Error::New("EOF"));
    size_t chunk = 1 + d_[pos_] % 8;  // a piece size, then that many bytes
    ++pos_;
    size_t k = std::min({n, chunk, n_ - pos_});
    if (k == 0) return tavro::base::Fail(tavro::base::Error::New("EOF"));
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* hosts[] = {"example.com", "10.0.0.1", "::1", "::ffff:1.2.3.4", ""};
  std::string host = hosts[data[0] % 5];
  if (host.empty()) host.assign(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
  Replay r(data + 1, size - 1);
  (void)tavro::reachability::SOCKS5Handshake(r, host, static_cast<uint16_t>(size));
  return 0;
}
