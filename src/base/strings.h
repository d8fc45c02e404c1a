// Small text helpers shared by every layer (ASCII rules, as the service's
// protocols use them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool Contains(std::string_view s, std::string_view part);
bool ContainsFold(std::string_view s, std::string_view part);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go's %q: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);
// Go's %v of a bool.
inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Replaces each invalid UTF-8 byte with U+FFFD, as Go does when it reads text.
std::string SanitizeUTF8(std::string_view s);
bool ValidUTF8(std::string_view s);
// One character of a UTF-8 text.
struct UTF8Char {
  uint32_t codePoint = 0;
  size_t length = 0;  // in bytes; 0: not a valid sequence
};
// The valid UTF-8 sequence at s[i] (i < s.size()); length 0 when it is not one.
UTF8Char DecodeUTF8(std::string_view s, size_t i);

}  // namespace tavro::base
