// Random identifiers in the version-4 UUID text form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::ids {

// A new random version-4 identifier ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string NewUUID();
// The text form of any 16 bytes; no version bits are touched.
std::string Format(const std::array<uint8_t, 16>& b);
// Whether s (trimmed, lower-cased) is in the 8-4-4-4-12 hexadecimal form.
bool IsUUID(std::string_view s);

// Fills up to 16 bytes from a hash of the moment, the process and a counter;
// used when the system random source fails.
void fallbackFill(std::span<uint8_t> dst);

// Replaces the system random source (tests only). The source returns false on
// failure. Pass nullptr to restore the system source.
void SetRandomSourceForTesting(std::function<bool(std::span<uint8_t>)> source);

}  // namespace tavro::ids
