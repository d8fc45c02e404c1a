// The number-keeping form of the JSON codec, for texts that must come out as
// they went in: every number keeps the exact text it was read from (it never
// passes through floating point), and objects keep their members in byte
// order of their keys. The journal's lines and the debug-log export are read
// and written in this form; everything else uses json::Value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavro::json {

struct RawValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the number's literal text, or the string's content
  std::vector<RawValue> items;
  std::map<std::string, RawValue> members;  // std::string order is byte order

  static RawValue String(std::string s) {
    RawValue v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static RawValue Object() {
    RawValue v;
    v.kind = Kind::kObject;
    return v;
  }
  static RawValue Array() {
    RawValue v;
    v.kind = Kind::kArray;
    return v;
  }
  bool IsString() const { return kind == Kind::kString; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsStructured() const { return kind == Kind::kObject || kind == Kind::kArray; }
  // The member under key, or nullptr (objects only).
  const RawValue* Find(const std::string& key) const;
};

enum class RawStatus {
  kOk,
  kNotJSON,   // not one JSON value: a syntax error (or a refused byte-order mark)
  kTrailing,  // a value followed by anything but white space
  kTooDeep,   // a container nested deeper than the limit
};

struct RawRules {
  // Containers nested deeper than this (the top value is level 1) are read
  // as null, and the result is kTooDeep.
  int maxDepth = 1000;
  // A leading UTF-8 byte-order mark is skipped; otherwise the text is
  // refused, as JSON is not allowed to begin with one.
  bool skipByteOrderMark = false;
};

struct RawParseResult {
  RawStatus status = RawStatus::kNotJSON;
  RawValue value;  // with kTrailing or kTooDeep: the value as far as it was read
};

// Reads one JSON value from text (valid UTF-8). Lone surrogate escapes read
// as U+FFFD and numbers beyond the range of a double are kept, as in Parse.
RawParseResult ParseRaw(std::string_view text, RawRules rules = {});

enum class RawEscape {
  // "<", ">", "&", U+2028 and U+2029 written as \u sequences and invalid
  // UTF-8 as \ufffd, as Go's encoder writes text.
  kHTML,
  // Only what JSON requires; invalid UTF-8 becomes U+FFFD itself, as in Dump.
  kPlain,
};
// Compact JSON with keys in byte order and numbers as their literal text.
std::string DumpRaw(const RawValue& v, RawEscape escape = RawEscape::kHTML);
// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, RawEscape escape = RawEscape::kHTML);

}  // namespace tavro::json
