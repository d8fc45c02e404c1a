/*
 * Looks up bound methods by number through a pointer index sorted by id, built on first use over
 * the generated table. Lookup by name hashes the name and goes through the same index.
 */
#include "method_table.h"

#include <algorithm>
#include <array>

namespace tavro::shell {
namespace {

constexpr BoundMethod kMethods[] = {
#include "bound_methods_table.inc"
};

struct ById {
  std::array<const BoundMethod*, std::size(kMethods)> sorted{};
  ById() {
    for (size_t i = 0; i < std::size(kMethods); ++i) sorted[i] = &kMethods[i];
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  }
};

const ById& byId() {
  static const ById index;
  return index;
}

}  // namespace

std::span<const BoundMethod> BoundMethods() { return kMethods; }

const BoundMethod* FindMethod(uint32_t id) {
  const auto& s = byId().sorted;
  // Finds the first id not below the wanted one, so an unknown id can land on a larger neighbour;
  // hence the equality test.
  auto it = std::lower_bound(s.begin(), s.end(), id, [](const BoundMethod* m, uint32_t v) { return m->id < v; });
  return it != s.end() && (*it)->id == id ? *it : nullptr;
}

const BoundMethod* FindMethodByName(std::string_view name) {
  const BoundMethod* m = FindMethod(MethodId(name));
  // Two names can share a 32-bit hash, so the name itself decides.
  return m && m->name == name ? m : nullptr;
}

}  // namespace tavro::shell
