// The engine's local SOCKS5 entry while the stand-in tunnel is connected:
// Debian's microsocks on 127.0.0.1, run as a child process.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tavro::standin {

class SocksEntry {
 public:
  SocksEntry(std::string program, int port) : program_(std::move(program)), port_(port) {}
  ~SocksEntry() { Stop(); }
  SocksEntry(const SocksEntry&) = delete;
  SocksEntry& operator=(const SocksEntry&) = delete;

  // Starts the proxy and waits (at most 3 s) until it accepts connections.
  // The child is told to end when the calling thread ends.
  base::Error Start();
  // Ends the child (SIGTERM, then SIGKILL after a second) and reaps it.
  void Stop();
  bool Running() const { return pid_ > 0; }
  int port() const { return port_; }

 private:
  std::string program_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace tavro::standin
