// URL helpers of the API client: base addresses, relative paths, escaping.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavro::api {

// A base address in its normal text form: scheme "http" or "https", a host,
// a path ending in "/", no query and no fragment. nullopt when unusable.
std::optional<std::string> parseBaseURL(std::string_view text);
// parseBaseURL of each, failures and repeated text forms skipped.
std::vector<std::string> parseBaseURLs(const std::vector<std::string>& texts);
// Adds "/api/v1" to a remote domain's path unless it ends with it.
std::string ensureAPIPrefix(std::string_view text);
// The path (one leading "/" removed) resolved against the base address.
base::Result<std::string> appendPath(const std::string& base, std::string_view path);

// The scheme (lower case) and host of a URL text; empty on failure.
struct URLHostPart {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<URLHostPart> splitURLParts(std::string_view url);

// One path segment: keeps A-Z a-z 0-9 - _ . ~ : @ & = + $, escapes every other
// byte as %XX with upper-case hexadecimal digits.
std::string PathEscape(std::string_view s);
// A query component: keeps A-Z a-z 0-9 - _ . ~, a blank becomes "+".
std::string QueryEscape(std::string_view s);
// The path with "?" and the parameters (keys ascending) in form encoding.
std::string withQuery(const std::string& path, const std::map<std::string, std::string>& params);

// Ids that become path segments must not be empty, "." or "..".
base::Error checkPathID(std::string_view what, std::string_view id);
extern const base::Error ErrInvalidID;

}  // namespace tavro::api
