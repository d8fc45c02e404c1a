/*
 * Turns JSON text into RawValue trees whose numbers keep their spelling, and writes such trees
 * back as compact text. ParseRaw replaces lone surrogates, then runParser drives nlohmann's SAX
 * parser with a Builder as handler. TrackingIterator records the last position read in a size_t
 * owned by ParseRaw; Builder uses it to cut out number texts, and ParseRaw uses it afterwards to
 * look for trailing bytes. A number too large for a double leads to a second run with a new
 * Builder. Writing goes from DumpRaw through encodeInto to AppendQuoted.
 */
#include "base/json_raw.h"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavro::json {

// The result points into this value's own map, so it is good only as long as that member exists.
const RawValue* RawValue::Find(const std::string& key) const {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

// An input iterator over the text that notes the position of the last byte
// the parser looked at, so that the literal text of integers (which the SAX
// interface hands over only as values) and the end of the first value can be
// found.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char* base, size_t* last) : p_(p), base_(base), last_(last) {}
  reference operator*() const {
    *last_ = static_cast<size_t>(p_ - base_);
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator t = *this;
    ++p_;
    return t;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  size_t* last_ = nullptr;
};

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the tree from the top down. stack_ holds the open containers, innermost last; scalars go
// through put, containers through open and close. A callback that returns false stops the parser.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view text, const size_t* last, int maxDepth) : text_(text), last_(last), maxDepth_(maxDepth) {}

  bool null() override { return put(RawValue{}); }
  bool boolean(bool b) override {
    RawValue v;
    v.kind = RawValue::Kind::kBool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t) override { return putNumber(literalAtCursor()); }
  bool number_unsigned(number_unsigned_t) override { return putNumber(literalAtCursor()); }
  bool number_float(number_float_t, const string_t&) override { return putNumber(literalAtCursor()); }
  bool string(string_t& s) override { return put(RawValue::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(RawValue::Kind::kObject); }
  bool key(string_t& k) override {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(RawValue::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failed_ = true;
    // Kept apart from other errors because ParseRaw retries only after this one.
    overflow_ = e.id == kNumberOverflow;
    return false;
  }

  // The parser's error for a number beyond the range of a double.
  static constexpr int kNumberOverflow = 406;

  bool failed() const { return failed_; }
  bool overflow() const { return overflow_; }
  bool tooDeep() const { return tooDeep_; }
  RawValue& root() { return root_; }

 private:
  // Works back from the last position read. In [12,3] the parser must read the comma at index 3 to
  // end the 12, so end is 3 and start moves back to 1. In a bare 12 it stops at index 1, a digit,
  // so end becomes 2.
  std::string literalAtCursor() const {
    size_t end = *last_;
    if (end < text_.size() && isNumberChar(text_[end])) ++end;  // the number runs to the end of the text
    size_t start = end;
    while (start > 0 && isNumberChar(text_[start - 1])) --start;
    return std::string(text_.substr(start, end - start));
  }
  bool putNumber(std::string s) {
    RawValue v;
    v.kind = RawValue::Kind::kNumber;
    v.text = std::move(s);
    return put(std::move(v));
  }
  // Places v in the current container (or as the root) and returns its slot.
  RawValue* place(RawValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      haveRoot_ = true;
      return &root_;
    }
    RawValue* top = stack_.back();
    if (top->kind == RawValue::Kind::kArray) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    // A repeated key reuses its slot, so the last value wins: {"a":1,"a":2} keeps 2.
    RawValue& slot = top->members[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(RawValue v) {
    if (skip_ == 0) place(std::move(v));
    return true;
  }
  // With maxDepth 1, [[1],2] opens the inner array at depth 2: null is placed for it, skip_
  // becomes 1 and the 1 is dropped. Its close brings skip_ back to 0, so the 2 is kept and the
  // result is [null,2].
  bool open(RawValue::Kind kind) {
    ++depth_;
    if (skip_ > 0 || depth_ > maxDepth_) {
      if (skip_ == 0) {
        tooDeep_ = true;
        place(RawValue{});  // the container is read as null
      }
      ++skip_;
      return true;
    }
    RawValue v;
    v.kind = kind;
    // The pointer stays good while the container is open: the parent's items grow only after this
    // one is popped, and map nodes do not move.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    --depth_;
    // A skipped container was not pushed, so stack_ must stay as it is.
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const size_t* last_;
  int maxDepth_;
  int depth_ = 0;
  int skip_ = 0;
  bool failed_ = false;
  bool overflow_ = false;
  bool tooDeep_ = false;
  bool haveRoot_ = false;
  std::string key_;
  RawValue root_;
  std::vector<RawValue*> stack_;
};

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

namespace {

// Runs the parser over lexed; b takes number texts from its own text, which
// has the same positions.
bool runParser(std::string_view lexed, Builder& b, size_t& last) {
  const char* base = lexed.data();
  try {
    // Not strict, so the parser stops after the first value and ParseRaw can tell trailing text
    // from a syntax error.
    return nlohmann::json::sax_parse(TrackingIterator(base, base, &last),
                                     TrackingIterator(base + lexed.size(), base, &last), &b,
                                     nlohmann::json::input_format_t::json, /*strict=*/false) &&
           !b.failed();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

RawParseResult ParseRaw(std::string_view original, RawRules rules) {
  RawParseResult out;
  // A byte-order mark is not JSON white space (the parser skips one).
  if (!rules.skipByteOrderMark && original.substr(0, 3) == "\xEF\xBB\xBF") return out;
  // replaced must outlive text, which may be a view into it. From here on positions refer to text,
  // not to original.
  const std::optional<std::string> replaced = ReplaceLoneSurrogates(original);
  const std::string_view text = replaced ? std::string_view(*replaced) : original;
  size_t last = 0;
  std::optional<Builder> b(std::in_place, text, &last, rules.maxDepth);
  bool ok = runParser(text, *b, last);
  if (!ok && b->overflow()) {
    const std::string finite = ReplaceOutOfRangeNumbers(text).value_or(std::string(text));
    // The failed run left a partial tree and its flags behind, hence a new Builder. It is given
    // text rather than finite, so an out-of-range number is still stored as written.
    b.emplace(text, &last, rules.maxDepth);
    ok = runParser(finite, *b, last);
  }
  // The status is still kNotJSON and the value null; a partial tree is not handed out.
  if (!ok) return out;
  out.value = std::move(b->root());
  // The parser stopped on the value's last byte, or on the byte after a
  // number (which it has to look at to see the number end).
  size_t end = last + 1;
  // For 12x the parser stops on the x at index 2, so the scan must begin there or the x would go
  // unnoticed. After [1] it stops on the bracket, and the scan begins one past it.
  if (out.value.kind == RawValue::Kind::kNumber && (last >= text.size() || !isNumberChar(text[last]))) end = last;
  for (size_t i = end; i < text.size(); ++i) {
    if (!isJSONSpace(text[i])) {
      out.status = RawStatus::kTrailing;
      return out;
    }
  }
  // Reached only when nothing but white space is left, so kTrailing takes precedence over
  // kTooDeep.
  out.status = b->tooDeep() ? RawStatus::kTooDeep : RawStatus::kOk;
  return out;
}

namespace {

// Recurses once per nesting level, so stack use grows with the depth of v.
void encodeInto(std::string& out, const RawValue& v, RawEscape escape) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
      out += "null";
      return;
    case RawValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case RawValue::Kind::kNumber:
      out += v.text;
      return;
    case RawValue::Kind::kString:
      AppendQuoted(out, v.text, escape);
      return;
    case RawValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        encodeInto(out, item, escape);
      }
      out += ']';
      return;
    }
    case RawValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.members) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, k, escape);
        out += ':';
        encodeInto(out, item, escape);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// s must not be a view into out, whose buffer may move as it grows.
void AppendQuoted(std::string& out, std::string_view s, RawEscape escape) {
  const bool html = escape == RawEscape::kHTML;
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, n] = base::DecodeUTF8(s, i);
    // Only one byte is consumed, so each byte of a broken sequence gets its own replacement and a
    // valid character after it is still read.
    if (n == 0) {
      out += html ? "\\ufffd" : "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (html && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string DumpRaw(const RawValue& v, RawEscape escape) {
  std::string out;
  encodeInto(out, v, escape);
  return out;
}

}  // namespace tavro::json
