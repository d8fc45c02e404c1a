// An owned, connected stream socket and the deadline-bounded reads and writes
// that the SOCKS5 handshake runs on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tavro::reachability {

using base::Context;
using base::Error;
using base::SteadyTime;

// Closes its descriptor when destroyed.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.Release()), deadline_(o.deadline_) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this Conn no longer owns it.
  int Release();
  void Close();

  // Reads and writes fail with "i/o timeout" after this instant; nullopt
  // clears it.
  void SetDeadline(std::optional<SteadyTime> d) { deadline_ = d; }

  // Writes all of data. Ends early when ctx ends.
  Error Write(const Context& ctx, std::string_view data);
  // One read of at most n bytes into buf; 0 bytes read is an "EOF" error.
  base::Result<size_t> Read(const Context& ctx, uint8_t* buf, size_t n);

 private:
  // Waits until the socket is ready for events; an error on time-out or end.
  Error waitFor(const Context& ctx, short events, const char* op);

  int fd_ = -1;
  std::optional<SteadyTime> deadline_;
};

// Opens a TCP connection to "host:port" (either family, each address in
// turn), within `limit` and the context's deadline.
base::Result<Conn> DialTCP(const Context& ctx, const std::string& address, base::Duration limit);

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: "[::1]:80" and "host:80"; brackets are removed.
base::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace tavro::reachability
