// The App methods the page may call, each under its numeric identifier: the
// FNV-1a hash of the method's fully qualified name in the desktop package.
// The table is generated at build time from bound-methods.txt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::shell {

inline constexpr std::string_view kMethodPrefix = "tavro-win/internal/desktop.App.";

constexpr uint32_t Fnv1a32(std::string_view text, uint32_t h = 2166136261u) {
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The identifier of an exported method name, as the page carries it.
constexpr uint32_t MethodId(std::string_view name) { return Fnv1a32(name, Fnv1a32(kMethodPrefix)); }

struct BoundMethod {
  std::string_view name;
  uint32_t id;
  int args;  // number of positional arguments
};

std::span<const BoundMethod> BoundMethods();
// nullptr for an identifier that names no bound method.
const BoundMethod* FindMethod(uint32_t id);
const BoundMethod* FindMethodByName(std::string_view name);

}  // namespace tavro::shell
