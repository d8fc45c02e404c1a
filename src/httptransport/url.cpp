#include "httptransport/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace tavro::httptransport {

const base::Error ErrInvalidID = base::Error::New("invalid identifier");

namespace {

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
  bool has(CURLUPart part) const {
    char* s = nullptr;
    bool ok = curl_url_get(u, part, &s, 0) == CURLUE_OK;
    if (s) curl_free(s);
    return ok;
  }
};

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

}  // namespace

base::Result<URL> ParseURL(std::string_view url, URLRules rules) {
  CurlURL c;
  if (!c.u) return base::Fail(base::Error::New("parse: out of memory"));
  const std::string text(url);
  const unsigned flags = (rules.anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0u) | (rules.pathAsIs ? CURLU_PATH_AS_IS : 0u);
  if (CURLUcode rc = curl_url_set(c.u, CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), base::ToLower(curl_url_strerror(rc))));
  }
  URL out;
  out.scheme = base::ToLower(c.get(CURLUPART_SCHEME));
  out.host = c.get(CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = c.get(CURLUPART_PORT);
  out.portNumber = std::atoi(c.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  out.path = c.get(CURLUPART_PATH);
  out.hasUser = c.has(CURLUPART_USER);
  out.hasPassword = c.has(CURLUPART_PASSWORD);
  return out;
}

bool IsLoopbackHost(std::string_view text) {
  std::string host = base::ToLower(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || base::HasSuffix(host, ".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<std::string> parseBaseURL(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  CurlURL c;
  if (curl_url_set(c.u, CURLUPART_URL, t.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  std::string scheme = base::ToLower(c.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (c.get(CURLUPART_HOST).empty()) return std::nullopt;
  curl_url_set(c.u, CURLUPART_SCHEME, scheme.c_str(), 0);
  std::string path = c.get(CURLUPART_PATH);
  if (path.empty() || path.back() != '/') path += "/";
  curl_url_set(c.u, CURLUPART_PATH, path.c_str(), 0);
  curl_url_set(c.u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(c.u, CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = c.get(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> parseBaseURLs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto u = parseBaseURL(t);
    if (!u) continue;
    if (std::find(out.begin(), out.end(), *u) != out.end()) continue;
    out.push_back(*u);
  }
  return out;
}

std::string ensureAPIPrefix(std::string_view text) {
  std::string t(base::TrimSpace(text));
  CurlURL c;
  if (curl_url_set(c.u, CURLUPART_URL, t.c_str(), kParseFlags) != CURLUE_OK) return std::string(text);
  if (c.get(CURLUPART_HOST).empty()) return std::string(text);
  std::string path = c.get(CURLUPART_PATH);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!base::HasSuffix(path, "/api/v1")) path += "/api/v1";
  curl_url_set(c.u, CURLUPART_PATH, path.c_str(), 0);
  return c.get(CURLUPART_URL);
}

base::Result<std::string> appendPath(const std::string& base, std::string_view path) {
  if (base.empty()) return base::Fail(base::Error::New("missing base URL"));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A plain relative path below a base whose path ends in "/" resolves to the
  // two joined; anything else (dot segments, a scheme, an absolute or
  // network path, a fragment) goes through the full resolution.
  if (!base.empty() && base.back() == '/' && !path.empty() && path.front() != '/' &&
      path.find_first_of(":#\\") == std::string_view::npos) {
    std::string_view p = path.substr(0, path.find('?'));
    bool dots = false;
    for (size_t start = 0; start <= p.size() && !dots;) {
      const size_t end = std::min(p.find('/', start), p.size());
      const std::string_view seg = p.substr(start, end - start);
      dots = seg == "." || seg == "..";
      start = end + 1;
    }
    if (!dots) return base + std::string(path);
  }
  CurlURL c;
  if (curl_url_set(c.u, CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) {
    return base::Fail(base::Errorf("parse base URL {}", base::Quote(base)));
  }
  std::string rel(path);
  if (rel.empty()) return c.get(CURLUPART_URL);
  // Resolving a relative reference against the base (RFC 3986, dot segments removed).
  if (CURLUcode rc = curl_url_set(c.u, CURLUPART_URL, rel.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(rel), curl_url_strerror(rc)));
  }
  return c.get(CURLUPART_URL);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string withQuery(const std::string& path, const std::map<std::string, std::string>& params) {
  if (params.empty()) return path;
  std::string out = path + "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += "&";
    first = false;
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

base::Result<std::string> PathSegment(std::string_view what, std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return base::Fail(base::WrapWithText(ErrInvalidID, fmt::format("invalid {} {}", what, base::Quote(id))));
  }
  return PathEscape(id);
}

}  // namespace tavro::httptransport
