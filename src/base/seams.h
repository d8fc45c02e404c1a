// Seam types that more than one package takes from the application core,
// declared once here so that every package names the same type.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tavro::base {

// The device identifier of the device-id store; may fail.
using DeviceIDProvider = std::function<Result<std::string>(const Context&)>;

// The session generation: advanced by its one owner (the session
// coordinator) and read by everyone who guards late replies with it (the
// request frame). Made first and handed to both, so neither reaches the other.
class GenerationSource {
 public:
  uint64_t Current() const { return value_.load(std::memory_order_acquire); }
  // Moves to the next generation and returns it.
  uint64_t Advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }

 private:
  std::atomic<uint64_t> value_{1};
};

}  // namespace tavro::base
