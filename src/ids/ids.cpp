#include "ids/ids.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/strings.h"

namespace tavro::ids {

namespace {

std::mutex gSourceMu;
std::function<bool(std::span<uint8_t>)> gSource;

bool SystemRandom(std::span<uint8_t> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    ssize_t n = ::getrandom(dst.data() + got, dst.size() - got, 0);
    if (n < 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool ReadRandom(std::span<uint8_t> dst) {
  std::function<bool(std::span<uint8_t>)> src;
  {
    std::lock_guard<std::mutex> l(gSourceMu);
    src = gSource;
  }
  return src ? src(dst) : SystemRandom(dst);
}

std::atomic<uint64_t> gFallbackCounter{0};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void SetRandomSourceForTesting(std::function<bool(std::span<uint8_t>)> source) {
  std::lock_guard<std::mutex> l(gSourceMu);
  gSource = std::move(source);
}

void fallbackFill(std::span<uint8_t> dst) {
  using u128 = unsigned __int128;
  const u128 offset = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  const u128 prime = (static_cast<u128>(1) << 88) | 0x13BULL;
  u128 h = offset;
  auto feed = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<uint8_t>(v >> (8 * i));
      h *= prime;
    }
  };
  feed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
  feed(static_cast<uint64_t>(::getpid()));
  feed(gFallbackCounter.fetch_add(1) + 1);
  uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(h >> (8 * (15 - i)));
  for (size_t i = 0; i < dst.size() && i < 16; ++i) dst[i] = digest[i];
}

std::string Format(const std::array<uint8_t, 16>& b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  if (!ReadRandom(b)) fallbackFill(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Format(b);
}

bool IsUUID(std::string_view s) {
  const std::string t = base::ToLower(base::TrimSpace(s));
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !IsHex(t[i])) return false;
  }
  return true;
}

}  // namespace tavro::ids
