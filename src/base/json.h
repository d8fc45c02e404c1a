// The one JSON codec of the client. Every record that crosses a wire or lands
// in a state file is decoded and encoded through it, with the reply rules the
// service relies on:
//   - a member name matches exactly, else ignoring ASCII letter case;
//   - unknown members are ignored, absent members leave the field as it is;
//   - null leaves the zero value (an optional becomes empty);
//   - a member of the wrong type fails the whole record (a float never
//     truncates into an integer, an out-of-range number never wraps);
//   - "omitted when empty" on encode, members in the declared order;
//   - invalid UTF-8 is replaced with U+FFFD on input and output, never thrown;
//   - a text nested deeper than 1000 levels is refused as invalid JSON, and a
//     syntax error never quotes the text it stopped in.
//
// A record declares its table once:
//   struct Node {
//     std::string id;
//     int64_t port = 0;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::F("id", &Node::id), json::F("port", &Node::port, json::Omit::kEmpty));
//     }
//   };
// or, for a custom form, `static Error FromJson(const json::Value&, T&)` and
// `json::Value ToJson() const` (which may call DecodeFields/EncodeFields).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "base/wire_enum.h"

namespace tavro::json {

using base::Error;
using base::Result;
using Value = nlohmann::ordered_json;

// Tags of decode errors: a text that is not JSON, and a member of the wrong type.
extern const Error ErrSyntax;
extern const Error ErrType;

// Parses one JSON value (the whole text). Invalid UTF-8 is replaced first.
// Other programs write two forms the parser alone refuses, and both are read
// as Go reads them: a lone UTF-16 surrogate escape ("\ud800") becomes U+FFFD,
// and a number beyond the range of a double ("1e400") becomes an infinity of
// its sign, which every typed field refuses as a wrong type (so only the
// member that receives it fails; see IsOutOfRangeNumber).
Result<Value> Parse(std::string_view text);
// Parses one JSON value (the whole text, valid UTF-8) into out, with the same
// rules as Parse; false, with out discarded, when the text is not JSON.
bool ParseValue(std::string_view text, Value& out);
// The syntax error for a text that is not JSON, in the parser's words but
// never quoting the text.
Error SyntaxError(std::string_view text);
// Whether v stands for a number beyond the range of a double.
bool IsOutOfRangeNumber(const Value& v);

// The text with every \u escape of a lone UTF-16 surrogate inside a string
// written as \ufffd (the same length, so positions stay), or nothing when it
// holds none. Such escapes then read as U+FFFD instead of failing the parse.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// A number of a text beyond the range of a double: its place among the
// text's numbers (0 for the first) and its sign.
struct OutOfRangeNumber {
  size_t ordinal = 0;
  bool negative = false;
};
// The text with every number outside strings that is beyond the range of a
// double written as a finite number of the same length ("0.000"), or nothing
// when it holds none; found (when given) receives those numbers in order.
std::optional<std::string> ReplaceOutOfRangeNumbers(std::string_view text,
                                                    std::vector<OutOfRangeNumber>* found = nullptr);
// Compact text; invalid UTF-8 in strings is replaced.
std::string Dump(const Value& v);
// Pretty text with the given indent.
std::string DumpIndented(const Value& v, int indent);

// The value with the members of every object in byte order of their keys,
// for documents whose bytes must not depend on the order they were built in.
Value Sorted(Value v);
// Compact text as Dump writes it, with the members of every object in byte
// order of their keys; the value itself is left as it is.
std::string DumpSorted(const Value& v);

// Go-style name of a JSON value's type: "string", "number", "bool", "array", "object", "null".
const char* KindName(const Value& v);

// The member of obj named key: exact match first, else the first ASCII
// case-insensitive match. nullptr when absent or when obj is not an object.
const Value* FindMember(const Value& obj, std::string_view key);

enum class Omit {
  kNever,  // always written
  kEmpty,  // left out when empty: "", 0, false, empty list or map, empty optional, null
  kZero,   // like kEmpty, and also a zero Time (which kEmpty keeps, as Go does)
};

template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
  Omit omit;
};

template <class S, class M>
constexpr Field<S, M> F(std::string_view key, M S::*member, Omit omit = Omit::kNever) {
  return Field<S, M>{key, member, omit};
}

Error TypeError(const Value& got, std::string_view want);
// Re-roots a decode error under a member name ("a" + "b.c" -> "a.b.c").
Error AtMember(std::string_view key, const Error& inner);

template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasFieldTable = requires { T::JsonFields(); };
template <class T>
concept HasCustomCodec = requires(const Value& v, T& t, const T& ct) {
  { T::FromJson(v, t) } -> std::same_as<Error>;
  { ct.ToJson() } -> std::same_as<Value>;
};

template <class T>
Error DecodeValue(const Value& v, T& out) {
  return Codec<T>::Decode(v, out);
}
template <class T>
Value EncodeValue(const T& v) {
  return Codec<T>::Encode(v);
}

template <class T>
Result<T> DecodeText(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  T out{};
  if (Error e = DecodeValue(*v, out)) return base::Fail(e);
  return out;
}
template <class T>
std::string EncodeText(const T& v) {
  return Dump(EncodeValue(v));
}

// Table-driven decoding and encoding of a record's fields.
template <class T>
Error DecodeFields(const Value& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "object");
  Error err;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (err) return;
              const Value* m = FindMember(v, f.key);
              if (!m) return;
              auto& member = out.*(f.member);
              using M = std::remove_reference_t<decltype(member)>;
              if (m->is_null()) {
                if constexpr (requires { member.reset(); }) member.reset();
                return;
              }
              if (Error e = Codec<M>::Decode(*m, member)) err = AtMember(f.key, e);
            }(),
            ...);
      },
      T::JsonFields());
  return err;
}

template <class T>
void EncodeFields(const T& in, Value& obj) {
  if (!obj.is_object()) obj = Value::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = in.*(f.member);
              using M = std::remove_cv_t<std::remove_reference_t<decltype(member)>>;
              if (f.omit == Omit::kEmpty && Codec<M>::Empty(member)) return;
              if (f.omit == Omit::kZero && (Codec<M>::Empty(member) || Codec<M>::Zero(member))) return;
              obj[std::string(f.key)] = Codec<M>::Encode(member);
            }(),
            ...);
      },
      T::JsonFields());
}

// ---- Codecs ----

template <class T>
struct CodecBase {
  static bool Zero(const T& v) { return Codec<T>::Empty(v); }
};

template <>
struct Codec<bool> : CodecBase<bool> {
  static Error Decode(const Value& v, bool& out) {
    if (!v.is_boolean()) return TypeError(v, "bool");
    out = v.get<bool>();
    return {};
  }
  static Value Encode(bool v) { return v; }
  static bool Empty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : CodecBase<T> {
  static Error Decode(const Value& v, T& out) {
    if (!v.is_number_integer()) return TypeError(v, IntName());
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, IntName());
      out = static_cast<T>(u);
      return {};
    }
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, IntName());
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, IntName());
    }
    out = static_cast<T>(i);
    return {};
  }
  static Value Encode(T v) { return v; }
  static bool Empty(T v) { return v == 0; }
  static std::string IntName() { return (std::is_unsigned_v<T> ? "uint" : "int") + std::to_string(sizeof(T) * 8); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> : CodecBase<T> {
  static Error Decode(const Value& v, T& out) {
    if (!v.is_number() || IsOutOfRangeNumber(v)) return TypeError(v, "float64");
    out = static_cast<T>(v.get<double>());
    return {};
  }
  static Value Encode(T v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> : CodecBase<std::string> {
  static Error Decode(const Value& v, std::string& out) {
    if (!v.is_string()) return TypeError(v, "string");
    out = v.get_ref<const std::string&>();
    return {};
  }
  static Value Encode(const std::string& v) { return v; }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Value> : CodecBase<Value> {
  static Error Decode(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static Value Encode(const Value& v) { return v; }
  static bool Empty(const Value& v) { return v.is_null() || v.is_discarded(); }
};

template <>
struct Codec<base::Time> {
  static Error Decode(const Value& v, base::Time& out);
  static Value Encode(const base::Time& v);
  static bool Empty(const base::Time&) { return false; }  // a struct is never "empty"
  static bool Zero(const base::Time& v) { return v.IsZero(); }
};

// A closed set: its wire text; a text outside its table is a wrong type.
template <class T>
struct Codec<T, std::enable_if_t<base::WireEnum<T>>> : CodecBase<T> {
  static Error Decode(const Value& v, T& out) {
    if (!v.is_string()) return TypeError(v, "string");
    auto e = base::FromWire<T>(v.get_ref<const std::string&>());
    if (!e) return TypeError(v, "one of its names");
    out = *e;
    return {};
  }
  static Value Encode(T v) { return std::string(base::ToWire(v)); }
  static bool Empty(T v) { return base::ToWire(v).empty(); }
};

// A set a peer may extend: any text, kept as it came when the table lacks it.
template <class E>
struct Codec<base::OpenEnum<E>> : CodecBase<base::OpenEnum<E>> {
  static Error Decode(const Value& v, base::OpenEnum<E>& out) {
    if (!v.is_string()) return TypeError(v, "string");
    out = base::OpenEnum<E>::FromText(v.get_ref<const std::string&>());
    return {};
  }
  static Value Encode(const base::OpenEnum<E>& v) { return v.Text(); }
  static bool Empty(const base::OpenEnum<E>& v) { return v.Text().empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Error Decode(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T tmp{};
    if (Error e = Codec<T>::Decode(v, tmp)) return e;
    out = std::move(tmp);
    return {};
  }
  static Value Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Value(nullptr); }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Zero(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Error Decode(const Value& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, "array");
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (!v[i].is_null()) {
        if (Error e = Codec<T>::Decode(v[i], item)) return AtMember("[" + std::to_string(i) + "]", e);
      }
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return {};
  }
  static Value Encode(const std::vector<T>& v) {
    Value arr = Value::array();
    for (const auto& item : v) arr.push_back(Codec<T>::Encode(item));
    return arr;
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Zero(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Error Decode(const Value& v, std::map<std::string, T>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, "object");
    std::map<std::string, T> tmp;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      if (!it.value().is_null()) {
        if (Error e = Codec<T>::Decode(it.value(), item)) return AtMember(it.key(), e);
      }
      tmp[it.key()] = std::move(item);
    }
    out = std::move(tmp);
    return {};
  }
  static Value Encode(const std::map<std::string, T>& v) {
    Value obj = Value::object();
    for (const auto& [k, item] : v) obj[k] = Codec<T>::Encode(item);  // std::map keeps keys sorted
    return obj;
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Zero(const std::map<std::string, T>& v) { return v.empty(); }
};

template <class T>
struct Codec<T, std::enable_if_t<HasCustomCodec<T>>> {
  static Error Decode(const Value& v, T& out) { return T::FromJson(v, out); }
  static Value Encode(const T& v) { return v.ToJson(); }
  static bool Empty(const T&) { return false; }
  static bool Zero(const T&) { return false; }
};

template <class T>
struct Codec<T, std::enable_if_t<HasFieldTable<T> && !HasCustomCodec<T>>> {
  static Error Decode(const Value& v, T& out) { return DecodeFields(v, out); }
  static Value Encode(const T& v) {
    Value obj = Value::object();
    EncodeFields(v, obj);
    return obj;
  }
  static bool Empty(const T&) { return false; }
  static bool Zero(const T&) { return false; }
};

}  // namespace tavro::json
