// A JSON value tree for journal lines that keeps every number as the exact
// text it was read from and writes objects with their keys in byte order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tavro::logging {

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
  bool IsString() const { return kind == Kind::kString; }
  bool IsObject() const { return kind == Kind::kObject; }
  // The member under key, or nullptr (objects only).
  const RawValue* Find(const std::string& key) const;
};

enum class RawParseStatus {
  kOk,
  kNotObject,  // not one JSON value, a syntax error, or a value other than an object
  kTrailing,   // an object followed by anything but white space
  kTooDeep,    // an object or list nested deeper than the limit
};

struct RawParseResult {
  RawParseStatus status = RawParseStatus::kNotObject;
  RawValue value;
};

// Lone surrogate escapes read as U+FFFD, as in the base codec.
using json::ReplaceLoneSurrogates;

// Reads one JSON object from text. Containers nested deeper than maxDepth
// (the top object is level 1) are not built and make the result kTooDeep.
RawParseResult ParseRawObject(std::string_view text, int maxDepth);

// Compact JSON with keys in byte order, numbers as their literal text, and
// strings escaped with "<", ">", "&", U+2028 and U+2029 as \u sequences and
// invalid UTF-8 replaced by U+FFFD.
std::string EncodeRaw(const RawValue& v);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tavro::logging
