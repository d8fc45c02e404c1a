// URL helpers of the API client: base addresses, relative paths, escaping.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavro::httptransport {

// A base address in its normal text form: scheme "http" or "https", a host,
// a path ending in "/", no query and no fragment. nullopt when unusable.
std::optional<std::string> parseBaseURL(std::string_view text);
// parseBaseURL of each, failures and repeated text forms skipped.
std::vector<std::string> parseBaseURLs(const std::vector<std::string>& texts);
// Adds "/api/v1" to a remote domain's path unless it ends with it.
std::string ensureAPIPrefix(std::string_view text);
// The path (one leading "/" removed) resolved against the base address.
base::Result<std::string> appendPath(const std::string& base, std::string_view path);

// A URL taken apart by libcurl's parser, the one parser of the client.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written, an IPv6 literal without its brackets
  std::string port;    // as written; empty when the text names none
  int portNumber = 0;  // the port, else the scheme's usual one (0: neither)
  std::string path;    // "/" when the text has none
  bool hasUser = false;
  bool hasPassword = false;
};
struct URLRules {
  // Accept schemes libcurl does not speak ("ws", "socks5h", "foo").
  bool anyScheme = false;
  // Keep dot segments of the path as written.
  bool pathAsIs = false;
};
// The parts of url, or the parser's reason ("parse \"x\": bad scheme").
base::Result<URL> ParseURL(std::string_view url, URLRules rules = {});

// Whether a host names this machine: "localhost" and names below it (which
// libcurl never sends to a resolver), 127.0.0.0/8 and ::1; letter case and
// the brackets of an IPv6 literal do not matter.
bool IsLoopbackHost(std::string_view host);

// One path segment: keeps A-Z a-z 0-9 - _ . ~ : @ & = + $, escapes every other
// byte as %XX with upper-case hexadecimal digits.
std::string PathEscape(std::string_view s);
// A query component: keeps A-Z a-z 0-9 - _ . ~, a blank becomes "+".
std::string QueryEscape(std::string_view s);
// The path with "?" and the parameters (keys ascending) in form encoding.
std::string withQuery(const std::string& path, const std::map<std::string, std::string>& params);

// An id from the service or the page as one path segment: refused (as
// ErrInvalidID, naming what it is) when empty, "." or "..", else escaped.
base::Result<std::string> PathSegment(std::string_view what, std::string_view id);
extern const base::Error ErrInvalidID;

}  // namespace tavro::httptransport
