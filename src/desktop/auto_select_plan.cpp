// The plan's bounds, batches, the plain TLS pre-probe and the ordering of a
// batch by its pre-probes.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/auto_select.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

namespace {

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

bool usableHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::none_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits for events on fd in short slices so that the context's end (on any
// clock) is seen promptly.
base::Error waitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 20);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Errorf("poll: {}", std::strerror(errno));
  }
}

base::Result<base::UniqueFd> dial(const base::Context& ctx, const std::string& host, int64_t port) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("dial {}: {}", JoinHostPort(host, port), ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  base::Error last = base::Errorf("dial {}: no address", JoinHostPort(host, port));
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::Errorf("dial {}: {}", JoinHostPort(host, port), std::strerror(errno));
        continue;
      }
      if (base::Error e = waitFd(ctx, fd.get(), POLLOUT)) return base::Fail(e);
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = base::Errorf("dial {}: {}", JoinHostPort(host, port), std::strerror(soErr));
        continue;
      }
    }
    return fd;
  }
  return base::Fail(last);
}

// Completions of one batch, shared with its probe tasks: a task that ends
// after the collector stopped waiting writes here and nobody reads it.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, bool>> done;  // index, passed
};

}  // namespace

apirecords::AutoSelectPlan ClampAutoSelectPlan(apirecords::AutoSelectPlan plan) {
  using B = AutoSelectBounds;
  plan.TotalBudgetMs = clampTo(plan.TotalBudgetMs, 1, B::kMaxTotalBudgetMs);
  plan.SoftNoticeMs = clampTo(plan.SoftNoticeMs, 1, plan.TotalBudgetMs);
  plan.PerAttemptTimeoutMs =
      clampTo(plan.PerAttemptTimeoutMs, 1, std::min(B::kMaxAttemptTimeoutMs, plan.TotalBudgetMs));
  plan.MinRemainingToStartMs = clampTo(plan.MinRemainingToStartMs, 0, plan.TotalBudgetMs);
  plan.ParallelProbe.Count = clampTo(plan.ParallelProbe.Count, 1, B::kMaxParallelProbes);
  plan.ParallelProbe.TimeoutMs = clampTo(plan.ParallelProbe.TimeoutMs, 1, B::kMaxProbeTimeoutMs);
  if (plan.Candidates.size() > B::kMaxCandidates) plan.Candidates.resize(B::kMaxCandidates);
  for (auto& c : plan.Candidates) {
    if (c.Probe && (!usableHost(c.Probe->Host) || c.Probe->Port < 1 || c.Probe->Port > 65535)) c.Probe.reset();
  }
  return plan;
}

size_t AutoSelectBatchLength(const std::vector<apirecords::AutoSelectCandidate>& eligible, int64_t probeCount) {
  int64_t probed = 0;
  for (size_t i = 0; i < eligible.size(); ++i) {
    if (eligible[i].Probe && ++probed >= probeCount) return i + 1;
  }
  return eligible.size();
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (host.find(':') != std::string::npos && !bracketed) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Error DirectTLSProbe(const base::Context& ctx, const std::string& host, int64_t port) {
  auto fd = dial(ctx, host, port);
  if (!fd) return fd.error();
  std::unique_ptr<SSL_CTX, SSLCtxFree> sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx) return base::Error::New("tls probe: no TLS context");
  SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(sslCtx.get()));
  if (!ssl) return base::Error::New("tls probe: no TLS session");
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  SSL_set_fd(ssl.get(), fd->get());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (base::Error e = waitFd(ctx, fd->get(), why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return e;
      continue;
    }
    char buf[256] = "handshake failed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
    return base::Errorf("tls handshake with {}: {}", JoinHostPort(host, port), buf);
  }
  // Closed at once, without a close-notify: nothing was meant to be said.
  return {};
}

std::vector<apirecords::AutoSelectCandidate> ProbeBatch(const base::Context& ctx,
                                                 const std::vector<apirecords::AutoSelectCandidate>& batch,
                                                 base::Duration timeout, base::Clock& clock, base::TaskGroup& tasks,
                                                 const PreProbe& probe) {
  auto state = std::make_shared<Completions>();
  size_t started = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].Probe || !probe) continue;
    const std::string host = batch[i].Probe->Host;
    const int64_t port = batch[i].Probe->Port;
    const bool ran = tasks.Go([=, &clock](const base::Context&) {
      auto [pctx, cancel] = base::WithTimeout(ctx, timeout, clock);
      base::ScopedCancel done(cancel);
      const bool passed = !probe(pctx, host, port);
      std::lock_guard l(state->mu);
      state->done.emplace_back(i, passed);
      state->cv.notify_all();
    });
    if (ran) ++started;
  }
  std::vector<size_t> order;
  std::vector<bool> placed(batch.size(), false);
  if (started > 0) {
    base::DoneRegistration wake = ctx.OnDone([state] {
      std::lock_guard l(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock l(state->mu);
    state->cv.wait(l, [&] { return state->done.size() >= started || ctx.Done(); });
    for (const auto& [index, passed] : state->done) {
      if (!passed) continue;
      order.push_back(index);
      placed[index] = true;
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }
  std::vector<apirecords::AutoSelectCandidate> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(batch[i]);
  return out;
}

bool IsControlPlaneUnreachable(const base::Error& err) {
  using networkstatus::Code;
  auto unreachable = [](Code code) { return code == Code::kNoInternet || code == Code::kAPIUnreachable || code == Code::kClockWrong; };
  if (auto f = networkstatus::AsFailure(err)) return unreachable(f->Code);
  const AppError* e = AsAppError(err);
  if (!e || e->Kind != "network") return false;
  auto code = base::FromWire<Code>(e->NetworkCode);
  return code && unreachable(*code);
}

}  // namespace tavro::desktop
