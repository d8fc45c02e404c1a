#include "httptransport/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::httptransport {

namespace {

using base::Context;
using base::Error;

// ---------------------------------------------------------------- headers

}  // namespace

void HTTPHeaders::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void HTTPHeaders::Add(std::string_view name, std::string_view value) {
  items_.push_back(HTTPHeader{std::string(name), std::string(value)});
}

void HTTPHeaders::Remove(std::string_view name) {
  std::erase_if(items_, [&](const HTTPHeader& h) { return base::EqualFold(h.name, name); });
}

std::string HTTPHeaders::Get(std::string_view name) const {
  for (const auto& h : items_) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool HTTPHeaders::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const HTTPHeader& h) { return base::EqualFold(h.name, name); });
}

std::vector<std::string> HTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : items_) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---------------------------------------------------------------- proxies

namespace {

// The same, remembering the last URL of this thread: a client sends most of
// its requests to the same few addresses.
std::optional<URL> splitURL(const std::string& url) {
  struct Memo {
    bool valid = false;
    std::string url;
    std::optional<URL> parts;
  };
  thread_local Memo memo;
  if (memo.valid && memo.url == url) return memo.parts;
  auto parsed = ParseURL(url, {.anyScheme = true});
  memo.parts = parsed ? std::optional<URL>(std::move(*parsed)) : std::nullopt;
  memo.url = url;
  memo.valid = true;
  return memo.parts;
}

// Whether an IP text lies in a CIDR text ("10.0.0.0/8", "fd00::/8").
bool inCIDR(const std::string& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  std::string net = cidr.substr(0, slash);
  int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16], b[16];
  int len = 0;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; i++, bits -= 8) {
    int m = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

bool noProxyCovers(const URL& u, const std::string& no_proxy) {
  std::string host = base::ToLower(u.host);
  for (const auto& raw : base::Split(no_proxy, ",")) {
    std::string e = base::ToLower(base::TrimSpace(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      if (inCIDR(host, e)) return true;
      continue;
    }
    // An optional port: "host:port" (IPv6 entries in brackets).
    int port = 0;
    if (!e.empty() && e.front() == '[') {
      auto close = e.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < e.size() && e[close + 1] == ':') port = std::atoi(e.c_str() + close + 2);
      e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      auto colon = e.find(':');
      port = std::atoi(e.c_str() + colon + 1);
      e = e.substr(0, colon);
    }
    if (port != 0 && port != u.portNumber) continue;
    if (e.front() == '.') {
      if (base::HasSuffix(host, e) || host == e.substr(1)) return true;
      continue;
    }
    if (host == e || base::HasSuffix(host, "." + e)) return true;
  }
  return false;
}

std::string envValue(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

}  // namespace

bool TransportAcceptsConnectedSockets() {
  // 7.88 connects a socket again even when the socket-option callback said it
  // was connected already; fixed in 8.0.0.
  static const bool accepts = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  return accepts;
}

std::string ProxyFor(const std::string& url, const std::string& https_proxy, const std::string& http_proxy,
                     const std::string& no_proxy) {
  if (base::TrimSpace(https_proxy).empty() && base::TrimSpace(http_proxy).empty()) return {};
  auto u = splitURL(url);
  if (!u || u->host.empty()) return {};
  std::string proxy;
  if (u->scheme == "https") {
    proxy = std::string(base::TrimSpace(https_proxy));
  } else if (u->scheme == "http") {
    proxy = std::string(base::TrimSpace(http_proxy));
  }
  if (proxy.empty()) return {};
  if (IsLoopbackHost(u->host)) return {};
  if (noProxyCovers(*u, no_proxy)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string ProxyFromEnvironment(const std::string& url) {
  // A CGI environment's HTTP_PROXY comes from the client's request header and is not trusted.
  std::string http_proxy =
      std::getenv("REQUEST_METHOD") ? envValue("http_proxy", "http_proxy") : envValue("HTTP_PROXY", "http_proxy");
  return ProxyFor(url, envValue("HTTPS_PROXY", "https_proxy"), http_proxy, envValue("NO_PROXY", "no_proxy"));
}

// ---------------------------------------------------------------- transport

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A connection cache (with TLS sessions) shared by the transfers of one transport.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Share*>(userp)->mu_[index(data)].unlock(); }
  static size_t index(curl_lock_data d) { return static_cast<size_t>(d) % kLocks; }
  static constexpr size_t kLocks = 8;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

// One easy handle with its own multi handle, kept for reuse between transfers.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::vector<std::string> injected;  // "host:port" entries put into this multi's DNS cache
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// An IP socket address as text and port; empty and 0 for other families.
struct IPEndpoint {
  std::string ip;
  int port = 0;
};

IPEndpoint endpointOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    port = ntohs(s->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    port = ntohs(s->sin6_port);
  }
  return {buf, port};
}

// A header curl would send in another shape than given: a name that is not an
// HTTP token, or a value with a control character (a line break in a value
// would start a header, or a request, of its own).
const HTTPHeader* invalidHeader(const HTTPHeaders& headers) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  auto tokenChar = [](unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum || kTokenPunct.find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto valueChar = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  for (const auto& h : headers.All()) {
    const bool ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), tokenChar) &&
                    std::all_of(h.value.begin(), h.value.end(), valueChar);
    if (!ok) return &h;
  }
  return nullptr;
}

// The header lines of one request as a curl_slist held in a few blocks of
// memory (one text, one array of list nodes) instead of two allocations per
// line; curl only reads the list, which lives until the transfer is over.
class HeaderLines {
 public:
  explicit HeaderLines(size_t lines) {
    text_.reserve(1024);
    starts_.reserve(lines);
  }
  void add(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    starts_.push_back(text_.size());
    text_.append(a).append(b).append(c).push_back('\0');
  }
  curl_slist* list() {
    nodes_.resize(starts_.size());
    for (size_t i = 0; i < nodes_.size(); i++) {
      nodes_[i].data = text_.data() + starts_[i];
      nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::string text_;
  std::vector<size_t> starts_;
  std::vector<curl_slist> nodes_;
};

// Room for the headers of a usual reply.
constexpr size_t kReplyHeaderRoom = 16;

std::string titleMethod(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out = base::ToLower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

// A socket the transport opened, with its local address once it has one.
struct OpenSocket {
  SocketInfo info;
  std::string local_ip;
  int local_port = 0;  // zero until known
};

struct Transport::Impl {
  TransportConfig config;
  mutable std::mutex mu;  // guards hooks, share, slots and sockets
  std::shared_ptr<const TransportHooks> hooks;
  std::shared_ptr<Share> share;
  std::vector<std::unique_ptr<Slot>> slots;
  std::map<int, OpenSocket> sockets;

  explicit Impl(TransportConfig c) : config(std::move(c)) {
    hooks = std::make_shared<const TransportHooks>(config.hooks);
    share = std::make_shared<Share>();
  }
  // Closing the cache calls back into this object, so it goes first.
  ~Impl() {
    std::vector<std::unique_ptr<Slot>> s;
    std::shared_ptr<Share> sh;
    {
      std::lock_guard l(mu);
      s.swap(slots);
      sh.swap(share);
    }
    s.clear();
    sh.reset();
  }

  std::unique_ptr<Slot> takeSlot() {
    std::lock_guard l(mu);
    if (!slots.empty()) {
      auto s = std::move(slots.back());
      slots.pop_back();
      return s;
    }
    return std::make_unique<Slot>();
  }
  void putSlot(std::unique_ptr<Slot> s) {
    {
      std::lock_guard l(mu);
      if (slots.size() < 16) {
        slots.push_back(std::move(s));
        return;
      }
    }
    s.reset();  // outside the lock: cleaning up may close sockets
  }
  std::string proxyFor(const std::string& url) const {
    return config.proxy ? config.proxy(url) : ProxyFromEnvironment(url);
  }
};

namespace {

// Per-transfer state handed to the callbacks.
struct Transfer {
  Transport::Impl* impl = nullptr;
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  std::shared_ptr<const TransportHooks> hooks;
  const HTTPRequest* req = nullptr;
  std::string host;
  int port = 0;
  std::string proxy;
  HTTPResponse* resp = nullptr;
  size_t max_body = 0;
  size_t body_seen = 0;  // bytes handed to the request's body sink
  bool over_limit = false;
  Error dial_error;
  Error hook_error;
  std::vector<int> connected_fds;
  // Whether curl may send the request again on a fresh connection when a
  // kept-alive one died before any reply (only requests that change nothing).
  bool replayable = false;
  int prereqs = 0;
  long redirects = 0;
  bool resend_refused = false;
  int dial_errno = 0;
  // One-shot body reader for no-replay bodies.
  const std::string* body = nullptr;
  size_t body_pos = 0;
  bool body_started = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line (after a redirect or an interim reply): start over.
    t->resp->headers = HTTPHeaders();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp->headers.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->req->on_body) {
    const size_t take = std::min(len, t->max_body - t->body_seen);
    if (take > 0 && !t->req->on_body(std::string_view(data, take))) return 0;
    t->body_seen += take;
    if (take < len) {
      t->over_limit = true;
      return 0;
    }
    return len;
  }
  std::string& body = t->resp->body;
  if (body.size() + len > t->max_body) {
    body.append(data, t->max_body - body.size());
    t->over_limit = true;
    return 0;  // cut here: the rest is never read
  }
  body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = std::min(size * n, t->body->size() - t->body_pos);
  std::memcpy(buf, t->body->data() + t->body_pos, want);
  t->body_pos += want;
  t->body_started = true;
  return want;
}

// A body that was read once can never be read again.
int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (offset == 0 && origin == SEEK_SET && !t->body_started) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

int onXferInfo(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->ctx->Done() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  int fd = -1;
  if (t->hooks->dial) {
    DialRequest d;
    d.ctx = t->ctx;
    d.host = t->host;
    d.port = t->port;
    d.proxy = t->proxy;
    d.family = addr->family;
    d.socktype = addr->socktype;
    d.protocol = addr->protocol;
    d.addrlen = std::min<socklen_t>(addr->addrlen, sizeof d.addr);
    std::memcpy(&d.addr, &addr->addr, d.addrlen);
    auto r = t->hooks->dial(d);
    if (!r) {
      t->dial_error = r.error();
      return CURL_SOCKET_BAD;
    }
    fd = r->fd;
    if (r->connected) {
      if (!TransportAcceptsConnectedSockets()) {
        ::close(fd);
        t->dial_error = base::Error::New("this libcurl cannot use a socket that is already connected");
        return CURL_SOCKET_BAD;
      }
      t->connected_fds.push_back(fd);
    }
  } else {
    fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) {
      t->dial_errno = errno;
      return CURL_SOCKET_BAD;
    }
  }
  SocketInfo info;
  info.fd = fd;
  info.host = t->host;
  info.family = addr->family;
  const IPEndpoint remote = endpointOf(&addr->addr);
  info.remote_ip = remote.ip;
  info.remote_port = remote.port;
  std::lock_guard l(t->impl->mu);
  t->impl->sockets[fd] = OpenSocket{info};
  return fd;
}

int onSockOpt(void* userp, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Transfer*>(userp);
  bool connected = std::find(t->connected_fds.begin(), t->connected_fds.end(), fd) != t->connected_fds.end();
  return connected ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// The close callback belongs to the connection, which may outlive the transfer
// that opened it, so its user pointer is the transport itself.
int onCloseSocket(void* userp, curl_socket_t fd) {
  auto* impl = static_cast<Transport::Impl*>(userp);
  std::shared_ptr<const TransportHooks> hooks;
  {
    std::lock_guard l(impl->mu);
    impl->sockets.erase(fd);
    hooks = impl->hooks;
  }
  // The hook hears of the close while the descriptor is still this socket's
  // (after close() the number may already belong to a new one).
  if (hooks->on_socket_closed) hooks->on_socket_closed(fd);
  return ::close(fd);
}

int onPrereq(void* userp, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(userp);
  // A second send without a redirect in between is curl retrying after a
  // kept-alive connection died: the service may have acted on the first one.
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (t->prereqs++ > 0 && redirects == t->redirects && !t->replayable) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->redirects = redirects;
  if (!t->hooks->on_connection) return CURL_PREREQFUNC_OK;
  ConnectionInfo c;
  c.ctx = t->ctx;
  c.host = t->host;
  c.remote_ip = primary_ip ? primary_ip : "";
  c.remote_port = primary_port;
  c.local_ip = local_ip ? local_ip : "";
  c.local_port = local_port;
  // The connection's socket: the tracked one with this local address. A
  // socket's local address stays what it is once bound, so it is asked for
  // only until it is known.
  {
    std::lock_guard l(t->impl->mu);
    for (auto& [fd, s] : t->impl->sockets) {
      if (s.local_port == 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        const IPEndpoint local = endpointOf(reinterpret_cast<sockaddr*>(&ss));
        s.local_ip = local.ip;
        s.local_port = local.port;
      }
      if (s.local_port == local_port && s.local_ip == c.local_ip) {
        c.fd = fd;
        break;
      }
    }
  }
  if (Error e = t->hooks->on_connection(c)) {
    t->hook_error = e;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

Duration micros(curl_off_t us) {
  return std::chrono::microseconds(us);
}

bool detailHas(const std::string& d, std::string_view part) {
  return base::ContainsFold(d, part);
}

TransportFailureKind tlsConnectKind(const std::string& detail) {
  if (detailHas(detail, "wrong version number") || detailHas(detail, "packet length too long") ||
      detailHas(detail, "record layer failure")) {
    return TransportFailureKind::kTLSRecordHeader;
  }
  if (detailHas(detail, "alert")) return TransportFailureKind::kTLSAlert;
  if (detailHas(detail, "reset by peer")) return TransportFailureKind::kConnectionReset;
  return TransportFailureKind::kTLSHandshake;
}

// The kind of a failed certificate check, by OpenSSL's verify result.
TransportFailureKind verificationKind(long verifyResult, const std::string& detail) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TransportFailureKind::kCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return TransportFailureKind::kCertUnknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return TransportFailureKind::kCertHostname;
    default:
      // curl checks the name itself and reports it in its text only.
      return (detailHas(detail, "subject name") || detailHas(detail, "host name"))
                 ? TransportFailureKind::kCertHostname
                 : TransportFailureKind::kCertOther;
  }
}

// Names the bundle that could not be read.
std::string caBundleDetail(CURL* easy, const Transfer& t) {
  if (!t.impl->config.ca_file.empty()) return "cannot read the trusted certificates in " + t.impl->config.ca_file;
  char* path = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path && *path) {
    return std::string("cannot read the system's trusted certificates in ") + path +
           " (is the ca-certificates package installed?)";
  }
  return "cannot read the system's trusted certificates (is the ca-certificates package installed?)";
}

TransportFailure classify(CURLcode code, CURL* easy, const Transfer& t, const std::string& detail) {
  TransportFailure f;
  f.curl_code = static_cast<int>(code);
  f.host = t.host;
  f.detail = detail;
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  f.os_errno = static_cast<int>(os_errno ? os_errno : t.dial_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      f.kind = TransportFailureKind::kDNS;
      f.op = "lookup";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      f.kind = TransportFailureKind::kProxy;
      f.op = "proxyconnect";
      break;
    case CURLE_COULDNT_CONNECT:
      f.kind = TransportFailureKind::kConnect;
      f.op = "dial";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = TransportFailureKind::kTimeout;
      f.op = "read";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      f.op = "tls";
      f.kind = tlsConnectKind(detail);
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      f.op = "tls";
      long vr = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &vr);
      f.verify_result = vr;
      f.kind = verificationKind(vr, detail);
      break;
    }
    case CURLE_SSL_CACERT_BADFILE:
      // Nothing was verified: without the bundle no certificate can be, so
      // this is not told as an unknown authority.
      f.op = "tls";
      f.kind = TransportFailureKind::kCABundle;
      f.detail = caBundleDetail(easy, t);
      break;
    case CURLE_GOT_NOTHING:
      f.kind = TransportFailureKind::kEOF;
      f.op = "read";
      break;
    case CURLE_PARTIAL_FILE:
      f.kind = TransportFailureKind::kUnexpectedEOF;
      f.op = "read";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      f.op = code == CURLE_SEND_ERROR ? "write" : "read";
      if (f.os_errno == ECONNRESET || f.os_errno == EPIPE || detailHas(detail, "reset by peer") ||
          detailHas(detail, "broken pipe") || detailHas(detail, "errno 104") || detailHas(detail, "errno 32")) {
        f.kind = TransportFailureKind::kConnectionReset;
      } else {
        f.kind = TransportFailureKind::kSocket;
      }
      break;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      f.kind = TransportFailureKind::kRedirect;
      break;
    default:
      f.kind = TransportFailureKind::kOther;
  }
  return f;
}

Error failure(const HTTPRequest& req, TransportFailure f, std::vector<Error> wrapped = {}) {
  std::string what = f.detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(f.curl_code)) : f.detail;
  if (!wrapped.empty() && f.detail.empty()) what = wrapped.front().Text();
  std::string text = titleMethod(req.method) + " " + base::Quote(req.url) + ": " + what;
  return base::MakeError(std::move(text), std::move(wrapped), std::move(f));
}

}  // namespace

Transport::Transport(TransportConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
  globalInit();
}

Transport::~Transport() = default;

void Transport::SetHooks(TransportHooks hooks) {
  auto h = std::make_shared<const TransportHooks>(std::move(hooks));
  std::lock_guard l(impl_->mu);
  impl_->hooks = std::move(h);
}

TransportHooks Transport::Hooks() const {
  std::lock_guard l(impl_->mu);
  return *impl_->hooks;
}

std::string Transport::ProxyForURL(const std::string& url) const {
  return impl_->proxyFor(url);
}

const TransportConfig& Transport::Config() const {
  return impl_->config;
}

void Transport::CloseIdleConnections() {
  auto fresh = std::make_shared<Share>();
  std::shared_ptr<Share> old;
  {
    std::lock_guard l(impl_->mu);
    old = std::exchange(impl_->share, fresh);
  }
  // The old cache is cleaned up (closing its idle connections) when the last
  // transfer that uses it lets go of it.
}

std::vector<SocketInfo> Transport::OpenSockets() const {
  std::lock_guard l(impl_->mu);
  std::vector<SocketInfo> out;
  for (const auto& [fd, s] : impl_->sockets) out.push_back(s.info);
  return out;
}

int Transport::ShutdownSockets(const std::function<bool(const SocketInfo&)>& pick) {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& [fd, s] : impl_->sockets) {
    if (pick(s.info) && ::shutdown(fd, SHUT_RDWR) == 0) n++;
  }
  return n;
}

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using MimePtr = std::unique_ptr<curl_mime, MimeFree>;

// The failure of a request refused before anything is sent.
Error refusal(const HTTPRequest& req, std::string detail) {
  TransportFailure f;
  f.kind = TransportFailureKind::kOther;
  f.detail = std::move(detail);
  return failure(req, f);
}

// The failure of a context that ended, wrapping its error.
TransportFailure contextFailure(const Error& ce) {
  TransportFailure f;
  f.kind = Is(ce, base::ErrDeadlineExceeded) ? TransportFailureKind::kDeadline : TransportFailureKind::kCanceled;
  return f;
}

long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Trust, proxy, keep-alive, time limits and redirects.
void setConnectionOptions(CURL* e, const TransportConfig& config, const HTTPRequest& req, const Transfer& t,
                          CURLSH* share, char* errbuf, curl_blob& caBlob) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // The path goes out as written: no "." or ".." segment is squashed away.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file.c_str());
  if (!config.ca_pem.empty()) {
    caBlob.data = const_cast<char*>(config.ca_pem.data());
    caBlob.len = config.ca_pem.size();
    caBlob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &caBlob);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());  // "" = direct, never curl's own env reading
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  const Duration connectLimit = req.connect_timeout > Duration::zero() ? req.connect_timeout : config.connect_timeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(connectLimit));
  const Duration limit = req.timeout > Duration::zero() ? req.timeout : config.default_timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(limit));
  if (req.low_speed_bytes > 0 && req.low_speed_time > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.low_speed_time).count();
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs > 0 ? secs : 1));
  }

  const bool follow = req.follow_redirects && !req.no_replay;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (req.no_replay) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
}

void setCallbacks(CURL* e, Transfer& t, Transport::Impl* impl) {
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onXferInfo);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSockOpt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, impl);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// Fixed addresses: first drop what an earlier transfer of this slot put into
// its DNS cache, then add this request's.
SlistPtr setResolveOverrides(const Context& ctx, CURL* e, Slot& slot, const Transfer& t) {
  curl_slist* resolve = nullptr;
  for (const auto& hp : slot.injected) resolve = curl_slist_append(resolve, ("-" + hp).c_str());
  slot.injected.clear();
  if (t.hooks->resolve) {
    std::vector<std::string> ips = t.hooks->resolve(ctx, t.host, t.port, t.proxy);
    if (!ips.empty()) {
      std::string hp =
          (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
      std::string entry = hp + ":";
      for (size_t i = 0; i < ips.size(); i++) {
        if (i) entry += ",";
        entry += ips[i].find(':') != std::string::npos ? "[" + ips[i] + "]" : ips[i];
      }
      resolve = curl_slist_append(resolve, entry.c_str());
      slot.injected.push_back(hp);
    }
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  return SlistPtr(resolve);
}

bool hasBody(const HTTPRequest& req) {
  return !req.form.empty() || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
         req.method == "PATCH";
}

// Method and body; a form is sent as multipart.
MimePtr setMethodAndBody(CURL* e, const HTTPRequest& req, Transfer& t) {
  MimePtr mime;
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(e));
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
  } else if (hasBody(req)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.no_replay) {
      t.body = &req.body;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  return mime;
}

void setHeaders(CURL* e, const HTTPRequest& req, HeaderLines& headers) {
  for (const auto& h : req.headers.All()) {
    // A form body's content type (with its boundary) is curl's to write.
    if (!req.form.empty() && base::EqualFold(h.name, "Content-Type")) continue;
    // curl drops a header whose value is blank unless it is written "Name;".
    if (base::TrimSpace(h.value).empty()) {
      headers.add(h.name, ";");
    } else {
      headers.add(h.name, ": ", h.value);
    }
  }
  // curl adds a form content type and "Expect: 100-continue" on its own; the
  // first only when the caller gave none, the second never.
  if (hasBody(req) && req.form.empty() && !req.headers.Has("Content-Type")) headers.add("Content-Type:");
  headers.add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list());
}

struct RunOutcome {
  CURLcode result = CURLE_OK;
  bool aborted = false;  // the context ended first
};

// Runs the transfer on the slot's multi handle so that the end of the
// context wakes the wait at once.
RunOutcome runTransfer(const Context& ctx, CURLM* m, CURL* e) {
  RunOutcome out;
  curl_multi_add_handle(m, e);
  base::DoneRegistration reg;
  if (ctx.CanBeDone()) reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      out.result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        out.result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      out.aborted = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  reg.Stop();
  curl_multi_remove_handle(m, e);
  return out;
}

// Status, addresses and the connection trace of the finished transfer.
void readReplyInfo(CURL* e, HTTPResponse& resp) {
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.effective_url = eff;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) resp.local_ip = ip;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &port) == CURLE_OK) resp.local_port = static_cast<int>(port);
  ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp.remote_ip = ip;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) resp.remote_port = static_cast<int>(port);
  curl_off_t v = 0;
  curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &v);
  resp.timings.name_lookup = micros(v);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &v);
  resp.timings.connect = micros(v);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &v);
  resp.timings.tls = micros(v);
  curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &v);
  resp.timings.first_byte = micros(v);
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &v);
  resp.timings.total = micros(v);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  resp.timings.reused = connects == 0 && status != 0;
}

// A failed transfer: what failed, and the errors it wraps.
struct TransferFailure {
  TransportFailure failure;
  std::vector<Error> causes;
};

// The failure of the finished transfer, if it failed: the context's end, the
// body limit (not a failure: the reply is marked truncated), or curl's code
// with what the hooks and the dial added.
std::optional<TransferFailure> transferFailure(const Context& ctx, const RunOutcome& run, CURL* e, const Transfer& t,
                                               const char* errbuf, HTTPResponse& resp) {
  if (run.aborted || run.result == CURLE_ABORTED_BY_CALLBACK || (ctx.Done() && run.result != CURLE_OK)) {
    if (!t.hook_error && ctx.Done()) {
      Error ce = ctx.Err();
      TransportFailure f = contextFailure(ce);
      f.curl_code = static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
      f.host = t.host;
      return TransferFailure{std::move(f), {ce}};
    }
  }
  if (run.result == CURLE_WRITE_ERROR && t.over_limit) {
    resp.truncated = true;
    return std::nullopt;
  }
  if (run.result == CURLE_OK) return std::nullopt;
  std::vector<Error> wrapped;
  TransportFailure f = classify(run.result, e, t, errbuf);
  if (t.resend_refused) {
    f.kind = TransportFailureKind::kEOF;
    f.curl_code = static_cast<int>(CURLE_GOT_NOTHING);
    f.op = "read";
    f.detail = "connection closed before the reply; the request is not sent again";
  } else if (t.hook_error) {
    f.kind = TransportFailureKind::kConnectionClosed;
    wrapped.push_back(t.hook_error);
  } else if (t.dial_error) {
    if (const auto* inner = base::As<TransportFailure>(t.dial_error)) {
      TransportFailure merged = *inner;
      merged.curl_code = f.curl_code;
      if (merged.host.empty()) merged.host = f.host;
      f = merged;
    }
    wrapped.push_back(t.dial_error);
  }
  return TransferFailure{std::move(f), std::move(wrapped)};
}

// A pooled easy handle, detached from the share and handed back when the
// exchange ends.
class SlotLease {
 public:
  explicit SlotLease(Transport::Impl* impl) : impl_(impl), slot_(impl->takeSlot()) {}
  ~SlotLease() {
    curl_easy_setopt(slot_->easy, CURLOPT_SHARE, nullptr);
    impl_->putSlot(std::move(slot_));
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  Slot& operator*() { return *slot_; }
  Slot* operator->() { return slot_.get(); }

 private:
  Transport::Impl* impl_;
  std::unique_ptr<Slot> slot_;
};

}  // namespace

Result<HTTPResponse> Transport::Do(const Context& ctx, const HTTPRequest& req) {
  if (Error e = ctx.Err()) return base::Fail(failure(req, contextFailure(e), {e}));
  Impl* impl = impl_.get();
  HTTPResponse resp;
  resp.headers.Reserve(kReplyHeaderRoom);
  Transfer t;
  t.impl = impl;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;
  t.max_body = req.max_body;
  std::shared_ptr<Share> share;
  {
    std::lock_guard l(impl->mu);
    t.hooks = impl->hooks;
    share = impl->share;
  }
  auto parts = splitURL(req.url);
  if (!parts || parts->host.empty() || (parts->scheme != "https" && parts->scheme != "http")) {
    return base::Fail(refusal(req, "unsupported URL"));
  }
  if (const HTTPHeader* bad = invalidHeader(req.headers)) {
    // The value is left out of the text: it may be a credential.
    return base::Fail(refusal(req, "invalid header field " + base::Quote(bad->name)));
  }
  t.replayable = !req.no_replay && req.body.empty() && req.form.empty() &&
                 (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS");
  t.host = parts->host;
  t.port = parts->portNumber;
  t.proxy = impl->proxyFor(req.url);

  // Declared in this order so that the lists, the form and the headers are
  // freed before the handle goes back to the pool, and the error buffer and
  // trust blob after.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_blob caBlob{};
  SlotLease slot(impl);
  CURL* e = slot->easy;
  t.easy = e;
  curl_easy_reset(e);
  setConnectionOptions(e, impl->config, req, t, share->get(), errbuf, caBlob);
  setCallbacks(e, t, impl);
  const SlistPtr resolve = setResolveOverrides(ctx, e, *slot, t);
  const MimePtr mime = setMethodAndBody(e, req, t);
  HeaderLines headers(req.headers.All().size() + 2);
  setHeaders(e, req, headers);

  const RunOutcome run = runTransfer(ctx, slot->multi, e);
  readReplyInfo(e, resp);
  if (auto failed = transferFailure(ctx, run, e, t, errbuf, resp)) {
    return base::Fail(failure(req, std::move(failed->failure), std::move(failed->causes)));
  }
  return resp;
}

}  // namespace tavro::httptransport
