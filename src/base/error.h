// Errors are values. An Error is either empty (success) or a shared, immutable
// node holding the full text, the errors it wraps and an optional typed payload.
// Is() and As() walk the wrapped tree depth-first, so that a caller can test for
// a sentinel or find a payload no matter how many layers added their prefix.
#pragma once

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavro::base {

// [[nodiscard]]: an error is handled, returned or discarded with (void) and a reason.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and nothing wrapped. Each call makes a
  // distinct identity; sentinels are Errors created once and compared by Is().
  static Error New(std::string text);

  // The full text of the error; "<nil>" for the empty error.
  const std::string& Text() const;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The errors this one wraps directly.
  const std::vector<Error>& Wrapped() const;

  // Returns a copy that also answers Is() for `tag`, without changing the text.
  Error Tagged(const Error& tag) const;

  // Identity comparison of the node (not the text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    std::vector<Error> tags;
    std::any payload;
  };

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error MakeError(std::string text, std::vector<Error> wrapped, std::any payload);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
  friend const std::any* FindPayload(const Error& err, const std::type_info& type);

  std::shared_ptr<const Node> node_;
};

// Builds an error node. Wrapped empty errors are dropped.
Error MakeError(std::string text, std::vector<Error> wrapped = {}, std::any payload = {});

// "prefix" + cause's text, wrapping cause (Go's fmt.Errorf("prefix%w", cause)).
// Wrapping an empty error gives an empty error.
Error Wrap(const Error& cause, std::string_view prefix);

// An error with a text of its own that wraps cause (the "%w" stands elsewhere in
// the text, or the cause's text is not part of it).
Error WrapWithText(const Error& cause, std::string text);

// An error wrapping several causes; its text is given.
Error WrapAll(std::vector<Error> causes, std::string text);

// The set errors among errs as one: each stays reachable by identity (Is()),
// the text is their texts, one per line. One set error is itself; none is no
// error.
Error JoinErrors(const std::vector<Error>& errs);

// Whether err or anything it wraps is target (by identity) or carries its tag.
bool Is(const Error& err, const Error& target);

// Finds the first payload of type T in err's tree, depth-first.
const std::any* FindPayload(const Error& err, const std::type_info& type);
template <class T>
const T* As(const Error& err) {
  const std::any* p = FindPayload(err, typeid(T));
  return p ? std::any_cast<T>(p) : nullptr;
}

// fmt-style constructors.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// The error's text, or "<nil>" when empty (Go's %v of an error).
inline std::string ErrText(const Error& e) { return e.Text(); }

}  // namespace tavro::base

template <>
struct fmt::formatter<tavro::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tavro::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
