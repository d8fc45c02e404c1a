// The closed vocabulary of analytics events: the schema, the property rules,
// the relay address and the Retry-After rule.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tavro::reporting {

// Whether the event is one of the schema's sixteen.
bool KnownEvent(std::string_view event);
// A boolean, an integer, a finite number, or a text of at most 200 bytes
// that does not look like an identity (address, URL, UUID, token...).
bool safeValue(const json::Value& v);
// The value is a text equal to one of the blank-separated words.
bool oneOf(const json::Value& v, std::string_view words);
// The event's properties by its row of the schema: kept, replaced by a
// bucket or dropped. An event outside the schema gives an empty object.
json::Value sanitize(std::string_view event, const json::Value& properties);
// The drop class of an event in a full queue (2 goes first).
int dropClass(std::string_view event);
// The relay address on the host of the base address.
base::Result<std::string> analyticsEndpoint(std::string_view baseURL);
// The instant a Retry-After value names, relative to now.
base::Time parseRetryAfter(std::string_view value, const base::Time& now);
// "0", "1", "2-7", "8-30" or "31+" for whole days since installation.
std::string installDaysBucket(int64_t days);

}  // namespace tavro::reporting
