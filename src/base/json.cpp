#include "base/json.h"

#include <algorithm>
#include <cstdlib>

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
  ValueBuilder() = default;
  // Numbers beyond the range of a double, by their place among the text's
  // numbers, become infinities of their sign.
  explicit ValueBuilder(std::vector<OutOfRangeNumber> outOfRange) : outOfRange_(std::move(outOfRange)) {}

  Value& root() { return root_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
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
  template <class N>
  bool number(N v) {
    const size_t ordinal = numbers_++;
    if (next_ < outOfRange_.size() && outOfRange_[next_].ordinal == ordinal) {
      const double inf = std::numeric_limits<double>::infinity();
      return put(outOfRange_[next_++].negative ? -inf : inf);
    }
    return put(v);
  }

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
  std::vector<OutOfRangeNumber> outOfRange_;
  size_t next_ = 0;     // the next entry of outOfRange_
  size_t numbers_ = 0;  // numbers seen so far
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Runs the parser over text (valid UTF-8); false when it is not JSON.
bool parseInto(std::string_view text, ValueBuilder& builder) {
  try {
    return Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    return false;
  }
}

Error MakeTypeError(DecodePath p) {
  std::string text = "json: cannot unmarshal " + p.got + " into ";
  text += p.path.empty() ? "value" : "field " + p.path;
  text += " of type " + p.want;
  return base::MakeError(std::move(text), {ErrType}, std::move(p));
}
}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    const int next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a valid pair
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

std::optional<std::string> ReplaceOutOfRangeNumbers(std::string_view text, std::vector<OutOfRangeNumber>* found) {
  std::optional<std::string> out;
  bool inString = false;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) continue;
    size_t end = i;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    // The shortest such number ("1e309") has five characters, so the
    // replacement always fits.
    if (stop == token.c_str() + token.size() && std::isinf(v) && token.size() >= 3) {
      if (!out) out.emplace(text);
      out->replace(i, token.size(), "0." + std::string(token.size() - 2, '0'));
      if (found) found->push_back({ordinal, v < 0});
    }
    ++ordinal;
    i = end - 1;
  }
  return out;
}

namespace {
// Parses text (valid UTF-8, not too deep) into out, reading lone surrogate
// escapes as U+FFFD and numbers beyond a double as infinities.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool parseLenient(std::string_view text, Value& out) {
  // The parser would skip a leading byte-order mark; JSON text has none, and
  // readers that allow one strip it themselves (ReadFileSkippingBOM), so a
  // second mark must not pass unnoticed.
  if (text.starts_with(kByteOrderMark)) {
    out = Value(Value::value_t::discarded);
    return false;
  }
  {
    ValueBuilder builder;
    if (parseInto(text, builder)) {
      out = std::move(builder.root());
      return true;
    }
  }
  // Rare forms that the parser refuses although they are JSON: mend them in a
  // copy and parse once more.
  std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  std::vector<OutOfRangeNumber> outOfRange;
  if (auto finite = ReplaceOutOfRangeNumbers(mended ? std::string_view(*mended) : text, &outOfRange)) {
    mended = std::move(finite);
  }
  if (mended) {
    ValueBuilder builder(std::move(outOfRange));
    if (parseInto(*mended, builder)) {
      out = std::move(builder.root());
      return true;
    }
  }
  out = Value(Value::value_t::discarded);
  return false;
}

// The parser's account of what is wrong with text, without nlohmann's
// "[json.exception.parse_error.101] " prefix and without the text it last
// read, which may be part of a token or password in the body.
std::string syntaxErrorText(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return "invalid JSON: a byte-order mark before the value";
  // Over the mended text, so that the account is of what is really wrong.
  std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  if (auto finite = ReplaceOutOfRangeNumbers(mended ? std::string_view(*mended) : text)) mended = std::move(finite);
  if (mended) text = *mended;
  try {
    const Value again = Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (size_t pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    if (size_t pos = what.find("; last read: "); pos != std::string::npos) what.resize(pos);
    return "invalid JSON: " + what;
  }
  return "invalid JSON";
}
}  // namespace

Error SyntaxError(std::string_view text) {
  return base::MakeError(syntaxErrorText(text), {ErrSyntax});
}

Result<Value> Parse(std::string_view text) {
  if (NestedTooDeep(text)) {
    return base::Fail(base::MakeError("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels",
                                      {ErrSyntax}));
  }
  std::string clean;
  if (!base::ValidUTF8(text)) {
    clean = base::SanitizeUTF8(text);
    text = clean;
  }
  Value v;
  if (parseLenient(text, v)) return v;
  return base::Fail(SyntaxError(text));
}

bool ParseValue(std::string_view text, Value& out) {
  return parseLenient(text, out);
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string DumpIndented(const Value& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Value Sorted(Value v) {
  if (v.is_array()) {
    for (auto& item : v.get_ref<Value::array_t&>()) item = Sorted(std::move(item));
    return v;
  }
  if (!v.is_object()) return v;
  // The keys of an ordered object are const: the members move into a list
  // that can be sorted, and from there into a new object.
  std::vector<std::pair<std::string, Value>> members;
  auto& object = v.get_ref<Value::object_t&>();
  members.reserve(object.size());
  for (auto& m : object) members.emplace_back(m.first, Sorted(std::move(m.second)));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  auto& sorted = out.get_ref<Value::object_t&>();
  sorted.reserve(members.size());
  for (auto& m : members) sorted.emplace_back(std::move(m.first), std::move(m.second));
  return out;
}

namespace {
using Serializer = nlohmann::detail::serializer<Value>;

void dumpSorted(Serializer& ser, std::string& out, const Value& v) {
  if (v.is_object()) {
    std::vector<const Value::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const Value::object_t&>()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      ser.dump(Value(members[i]->first), false, false, 0);
      out += ':';
      dumpSorted(ser, out, members[i]->second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.get_ref<const Value::array_t&>()) {
      if (!first) out += ',';
      first = false;
      dumpSorted(ser, out, item);
    }
    out += ']';
  } else {
    ser.dump(v, false, false, 0);
  }
}
}  // namespace

std::string DumpSorted(const Value& v) {
  std::string out;
  // The serializer appends to out as it goes, so the brackets written here
  // and its texts interleave in order.
  Serializer ser(nlohmann::detail::output_adapter<char>(out), ' ', Value::error_handler_t::replace);
  dumpSorted(ser, out, v);
  return out;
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

bool IsOutOfRangeNumber(const Value& v) {
  return v.is_number_float() && std::isinf(v.get<double>());
}

Error TypeError(const Value& got, std::string_view want) {
  std::string g = KindName(got);
  // A number beyond a double is named without its text.
  if (got.is_number() && !IsOutOfRangeNumber(got)) g = "number " + got.dump();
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
