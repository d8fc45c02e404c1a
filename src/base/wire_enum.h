// Closed sets (phases, statuses, modes, codes, reasons) as enum classes, each
// with one table of wire texts. The texts exist only at the JSON edge; inside
// the client a set is its enum, so a switch over it has no default and the
// compiler finds a missing case.
//
// A set declares its table once, next to the enum and in its namespace:
//   enum class Phase { kReady, kError };
//   inline constexpr base::WireName<Phase> kPhaseNames[] = {{Phase::kReady, "ready"}, {Phase::kError, "error"}};
//   constexpr auto WireNames(Phase) { return std::span(kPhaseNames); }
// and then has ToWire(e) and FromWire<Phase>(text), and a JSON codec (see
// base/json.h): a text outside the table fails the record as a wrong type.
//
// A set that a peer may extend (a daemon status, a stored mode) is kept as an
// OpenEnum<E>: its enum has a kUnknown member outside the table, and a text
// the table does not know is kept as it came, so it is written back unchanged.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavro::base {

template <class E>
struct WireName {
  E value;
  std::string_view text;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { WireNames(e) } -> std::convertible_to<std::span<const WireName<E>>>;
};

// The wire text of e; empty for a member outside the table (kUnknown).
template <WireEnum E>
constexpr std::string_view ToWire(E e) {
  for (const auto& n : WireNames(E{})) {
    if (n.value == e) return n.text;
  }
  return {};
}

// The member whose wire text is exactly text; nothing when the table has none.
template <WireEnum E>
constexpr std::optional<E> FromWire(std::string_view text) {
  for (const auto& n : WireNames(E{})) {
    if (n.text == text) return n.value;
  }
  return std::nullopt;
}

template <class E>
concept OpenWireEnum = WireEnum<E> && requires {
  E::kUnknown;
};

// A member of a set that a peer may extend: a known member, or kUnknown with
// the text as it came.
template <OpenWireEnum E>
class OpenEnum {
 public:
  OpenEnum() = default;
  OpenEnum(E e) : value_(e) {}  // NOLINT: a known member converts implicitly

  static OpenEnum FromText(std::string_view text) {
    OpenEnum out;
    if (auto e = FromWire<E>(text)) {
      out.value_ = *e;
    } else {
      out.value_ = E::kUnknown;
      out.raw_ = std::string(text);
    }
    return out;
  }

  E Value() const { return value_; }
  // The wire text: the table's text, or the unknown text as it came.
  std::string Text() const { return value_ == E::kUnknown ? raw_ : std::string(ToWire(value_)); }

  bool operator==(E e) const { return value_ == e; }
  bool operator==(const OpenEnum&) const = default;

 private:
  E value_ = E::kUnknown;
  std::string raw_;  // only for kUnknown
};

template <OpenWireEnum E>
std::ostream& operator<<(std::ostream& os, const OpenEnum<E>& v) {
  return os << v.Text();
}

}  // namespace tavro::base
