#include "base/json.h"

#include "base/strings.h"

namespace tavro::json {

const Error ErrSyntax = Error::New("invalid JSON");
const Error ErrType = Error::New("JSON value of the wrong type");

namespace {
struct DecodePath {
  std::string path;
  std::string got;
  std::string want;
};

// Copying, comparing or writing a value recurses once per level, so a text
// nested deeper than any record is refused before it is parsed.
constexpr size_t kMaxDepth = 1000;

bool NestedTooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Builds the value of a text from the parser's events, like nlohmann's own
// builder, except that the members of an object (and the items of an array)
// wait on one stack until it closes and go into a container of their final
// size. An ordered object keeps its members in a vector whose keys are const,
// so each time that vector grows it copies every key; here it never grows.
class ValueBuilder : public nlohmann::json_sax<Value> {
 public:
  Value& root() { return root_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t& v) override { return put(Value(std::move(v))); }
  bool key(string_t& k) override {
    pending_.emplace_back(k, nullptr);
    return true;
  }
  bool start_object(std::size_t) override {
    open_.push_back({true, pending_.size()});
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back({false, pending_.size()});
    return true;
  }
  bool end_object() override {
    const size_t first = close();
    Value obj = Value::object();
    auto& members = obj.get_ref<Value::object_t&>();
    members.reserve(pending_.size() - first);
    // Through operator[], so that a repeated key keeps its first place and
    // takes its last value, as with nlohmann's builder.
    for (size_t i = first; i < pending_.size(); ++i) {
      members[std::move(pending_[i].first)] = std::move(pending_[i].second);
    }
    pending_.resize(first);
    return put(std::move(obj));
  }
  bool end_array() override {
    const size_t first = close();
    Value arr = Value::array();
    auto& items = arr.get_ref<Value::array_t&>();
    items.reserve(pending_.size() - first);
    for (size_t i = first; i < pending_.size(); ++i) items.push_back(std::move(pending_[i].second));
    pending_.resize(first);
    return put(std::move(arr));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Open {
    bool object;
    size_t first;  // where its members start on the stack
  };

  // Ends the innermost container; returns where its members start on the stack.
  size_t close() {
    const size_t first = open_.back().first;
    open_.pop_back();
    return first;
  }

  // A finished value goes to the member named last, into the open array, or
  // becomes the whole value.
  bool put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      pending_.back().second = std::move(v);
    } else {
      pending_.emplace_back(std::string(), std::move(v));
    }
    return true;
  }

  std::vector<std::pair<std::string, Value>> pending_;
  std::vector<Open> open_;
  Value root_;
};

Error MakeTypeError(DecodePath p) {
  std::string text = "json: cannot unmarshal " + p.got + " into ";
  text += p.path.empty() ? "value" : "field " + p.path;
  text += " of type " + p.want;
  return base::MakeError(std::move(text), {ErrType}, std::move(p));
}
}  // namespace

Result<Value> Parse(std::string_view text) {
  if (NestedTooDeep(text)) {
    return base::Fail(base::MakeError("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels",
                                      {ErrSyntax}));
  }
  const std::string clean = base::SanitizeUTF8(text);
  Value v;
  if (ParseValue(clean, v)) return v;
  // Parse again with exceptions for the parser's account of what is wrong.
  try {
    return Value::parse(clean);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix, and the text
    // it last read, which may be part of a token or password in the body.
    if (size_t pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    if (size_t pos = what.find("; last read: "); pos != std::string::npos) what.resize(pos);
    return base::Fail(base::MakeError("invalid JSON: " + what, {ErrSyntax}));
  } catch (const std::exception& e) {
    return base::Fail(base::MakeError(std::string("invalid JSON: ") + e.what(), {ErrSyntax}));
  }
}

bool ParseValue(std::string_view text, Value& out) {
  ValueBuilder builder;
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
    out = Value(Value::value_t::discarded);
    return false;
  }
  out = std::move(builder.root());
  return true;
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string DumpIndented(const Value& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Walks the member list itself: the generic iterators check the value's
  // type on every step, which costs more than the comparisons.
  const Value* folded = nullptr;
  for (const auto& member : obj.get_ref<const Value::object_t&>()) {
    const std::string& k = member.first;
    if (k.size() != key.size()) continue;  // neither match can hold
    if (k == key) return &member.second;
    if (!folded && base::EqualFold(k, key)) folded = &member.second;
  }
  return folded;
}

Error TypeError(const Value& got, std::string_view want) {
  std::string g = KindName(got);
  if (got.is_number()) g = "number " + got.dump();
  return MakeTypeError(DecodePath{"", g, std::string(want)});
}

Error AtMember(std::string_view key, const Error& inner) {
  if (const DecodePath* p = base::As<DecodePath>(inner)) {
    DecodePath q = *p;
    if (q.path.empty()) q.path = std::string(key);
    else if (q.path[0] == '[') q.path = std::string(key) + q.path;
    else q.path = std::string(key) + "." + q.path;
    return MakeTypeError(std::move(q));
  }
  return base::Wrap(inner, std::string(key) + ": ");
}

Error Codec<base::Time>::Decode(const Value& v, base::Time& out) {
  if (!v.is_string()) return TypeError(v, "time.Time");
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return base::MakeError(t.error().Text(), {ErrType});
  out = *t;
  return {};
}

Value Codec<base::Time>::Encode(const base::Time& v) { return base::FormatRFC3339Nano(v); }

}  // namespace tavro::json
