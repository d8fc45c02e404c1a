/*
 * Downloads an offered package over HTTPS, checks its size and SHA-256, and hands it to a launcher
 * on request. Start creates a Run and a task for it; there, transfer brings in the bytes and
 * keepDownload checks them and moves the file to its final name. Install needs that ready state
 * and checks the file again before the launch. mu_ guards the status, offer, path and current Run,
 * and a task changes the status only while its Run is current, so a replaced download cannot write
 * over its successor's progress.
 */
#include "desktop/updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "httptransport/url.h"

namespace tavro::desktop {

namespace {

// Uppercase is refused because HexDigest writes lowercase and the sums are compared as text: an
// uppercase sum could never match.
bool hexLower64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes two underscores: "a
// b/é" gives "a_b___".
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out;
}

// The URL with its password replaced, for error texts.
std::string redacted(std::string_view url) {
  std::string u(url);
  const size_t scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  const size_t start = scheme + 3;
  const size_t at = u.find('@', start);
  const size_t slash = u.find('/', start);
  // An '@' behind the first slash belongs to the path, so there are no credentials to hide.
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return u;
  const size_t colon = u.find(':', start);
  if (colon == std::string::npos || colon > at) return u;
  return u.substr(0, colon + 1) + "xxxxx" + u.substr(at);
}

// location resolved against base (libcurl's URL API).
base::Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return base::Fail(base::Error::New("url parser unavailable"));
  std::string out;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, location.c_str(), 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_URL, &text, 0);
  // Copied before the free, as the text belongs to libcurl. Both clean-up calls run after a
  // failure too; curl_free accepts null.
  if (rc == CURLUE_OK && text) out = text;
  curl_free(text);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return base::Fail(base::Error::New(fmt::format("parse {}: {}", base::Quote(location),
                                                                      curl_url_strerror(rc))));
  return out;
}

// A running digest that owns its OpenSSL context, hence no copies, which would free it twice.
// HexDigest finalizes the context, so an object gives one digest and a new download needs a new
// object.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    // Two digits per byte keep the leading zero (10 gives "0a"), so a SHA-256 always has 64
    // characters.
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Owns a descriptor and closes it on scope exit; a negative one, from a failed open, is left
// alone.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, so the caller can close the descriptor itself, see the result of that, and
  // not have it closed twice.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take only part of the data, so the rest is offered again, also after a signal. On
// false some bytes may already be in the file.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller holds mu_. The state is kept as its wire text, which the page receives unchanged.
void setStateLocked(UpdateStatus& st, UpdateState s) { st.State = std::string(base::ToWire(s)); }

// Text that names no known state reads as idle, so it neither blocks a new start nor allows an
// install.
UpdateState stateOf(const UpdateStatus& st) { return base::FromWire<UpdateState>(st.State).value_or(UpdateState::kIdle); }

}  // namespace

// The code leads the text and also travels as an UpdateError, which is where CodeOf finds it; the
// cause stays reachable in the chain.
base::Error updateFail(std::string_view code, const base::Error& cause) {
  if (!cause) return base::MakeError(std::string(code), {}, UpdateError{std::string(code)});
  return base::MakeError(std::string(code) + ": " + cause.Text(), {cause}, UpdateError{std::string(code)});
}

base::Error updateFail(std::string_view code, const std::string& causeText) {
  return updateFail(code, base::Error::New(causeText));
}

// An explicit code wins over a cancellation further down the chain, and an error with neither
// counts as a network failure.
std::string CodeOf(const base::Error& err) {
  if (const auto* u = base::As<UpdateError>(err)) return u->Code;
  if (base::Is(err, base::ErrCanceled)) return std::string(kUpdateCancelled);
  return std::string(kUpdateNetwork);
}

// Takes the last path segment, so "/files/app-1.2.deb/" gives "app-1.2.deb". Sanitizing leaves no
// slash, so the name cannot lead out of the updates directory.
std::string packageFileName(const apirecords::DirectDownload& d) {
  std::string segment;
  if (auto u = httptransport::ParseURL(base::TrimSpace(d.URL))) {
    std::string_view p = u->path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    segment = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  std::string name = sanitize(segment);
  // A name of dots only, or a hidden one, would not be a plain file here.
  if (name.empty() || name.front() == '.') name = "ZelmarVPN-Setup-" + sanitize(d.Version);
  return name;
}

// One download's context, its own copy of the offer, and its end signal. Shared ownership lets a
// waiter keep it after a newer run has replaced it. The signal has its own mutex, so waiting for
// the end does not hold up status reads on mu_.
struct Updater::Run {
  base::Context ctx;
  base::CancelFunc cancel;
  apirecords::DirectDownload download;
  std::string path;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_all();
  }
  // True when the run ended within d (real time: the transfer runs on it).
  bool waitFor(base::Duration d) {
    std::unique_lock l(m);
    // The predicate covers a run that ended before the wait began, as well as spurious wake-ups.
    return cv.wait_for(l, d, [&] { return done; });
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
};

Updater::Updater(UpdaterOptions opts) : opts_(std::move(opts)) {}

// Cancels the current run before shutting the tasks down: they use this object, and a long
// transfer would otherwise carry on.
Updater::~Updater() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    r = current_;
  }
  if (r) r->cancel();
  tasks_.Shutdown();
}

// Applied to the offer and again to redirect targets, so a redirect cannot leave the allowed host.
base::Error Updater::CheckURL(std::string_view text) const {
  const std::string trimmed(base::TrimSpace(text));
  auto u = httptransport::ParseURL(trimmed);
  if (!u) return updateFail(kUpdateHostNotAllowed, u.error());
  const bool portOK = u->port.empty() ? opts_.allowedPort == 443 : u->port == std::to_string(opts_.allowedPort);
  if (u->scheme != "https" || !base::EqualFold(u->host, opts_.allowedHost) || !portOK || u->hasUser ||
      u->hasPassword) {
    // The URL goes through redacted first, as this text can end up in logs.
    return updateFail(kUpdateHostNotAllowed,
                      fmt::format("url {} is not under https://{}/", base::Quote(redacted(trimmed)), opts_.allowedHost));
  }
  std::string_view path = u->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return updateFail(kUpdateHostNotAllowed, "url has no file path");
  return {};
}

// Ties the offer to the announced latest version and makes sure of what the later steps rely on: a
// comparable sum, and a positive size that caps the body and is checked against the byte count.
base::Error Updater::Validate(const std::optional<apirecords::DirectDownload>& d, const std::string& latest) const {
  if (!d) return updateFail(kUpdateInvalidPackage, "missing");
  const std::string_view v = base::TrimSpace(d->Version);
  if (v.empty() || v != base::TrimSpace(latest)) {
    return updateFail(kUpdateInvalidPackage, fmt::format("version {} does not match latest {}",
                                                         base::Quote(d->Version), base::Quote(latest)));
  }
  if (base::Error e = CheckURL(d->URL)) return e;
  if (!hexLower64(d->SHA256)) return updateFail(kUpdateInvalidPackage, "sha256 must be 64 lowercase hex characters");
  if (d->SizeBytes <= 0) return updateFail(kUpdateInvalidPackage, "size_bytes must be positive");
  return {};
}

// Returns as soon as the task is queued; progress is read through Status. The same offer is not
// fetched twice while it is under way or ready, but after a failure or a cancel it starts over.
base::Result<UpdateStatus> Updater::Start(const std::string& latest, const std::optional<apirecords::DirectDownload>& d) {
  if (base::Error e = Validate(d, latest)) {
    std::lock_guard lock(mu_);
    status_ = UpdateStatus{std::string(base::ToWire(UpdateState::kFailed)), d ? d->Version : std::string(), 0, 0,
                           CodeOf(e)};
    return base::Fail(e);
  }
  std::shared_ptr<Run> previous;
  std::shared_ptr<Run> r = std::make_shared<Run>();
  {
    std::lock_guard lock(mu_);
    const UpdateState st = stateOf(status_);
    // All five fields must agree: a package rebuilt under the same version, with a new sum, is a
    // new offer.
    const bool sameOffer = download_ && download_->Version == d->Version && download_->Build == d->Build &&
                           download_->URL == d->URL && download_->SHA256 == d->SHA256 &&
                           download_->SizeBytes == d->SizeBytes;
    if (sameOffer && (st == UpdateState::kDownloading || st == UpdateState::kVerifying || st == UpdateState::kReady ||
                      st == UpdateState::kInstalling)) {
      return status_;
    }
    previous = current_;
    // Rooted in the background context, so the download outlives the call that started it; Cancel,
    // a replacing Start and the destructor end it.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    r->ctx = ctx;
    r->cancel = cancel;
    r->download = *d;
    r->path = base::JoinPath(opts_.dir, packageFileName(*d));
    download_ = *d;
    path_ = r->path;
    // From here on editCurrent and run ignore the previous run, as it is no longer current.
    current_ = r;
    status_ = UpdateStatus{std::string(base::ToWire(UpdateState::kDownloading)), d->Version, 0, d->SizeBytes, ""};
  }
  // Only after the new run is in place, so the old one's cancellation cannot show up as the new
  // one's status.
  if (previous) previous->cancel();
  UpdateStatus out = Status();
  tasks_.Go([this, r, previous](const base::Context&) {
    // The replaced download may still hold the same partial file.
    if (previous) previous->wait();
    run(r);
  });
  return out;
}

void Updater::run(std::shared_ptr<Run> r) {
  base::Error err = fetch(r, r->path, r->download);
  {
    std::lock_guard lock(mu_);
    // A replaced run leaves status and file to its successor.
    if (current_ == r) {
      if (err) {
        (void)base::RemoveFile(r->path);
        // The context is asked, not the error: a cancel can surface as another failure and should
        // still read as cancelled.
        if (r->ctx.Done()) {
          setStateLocked(status_, UpdateState::kCancelled);
          status_.ErrorCode = std::string(kUpdateCancelled);
        } else {
          setStateLocked(status_, UpdateState::kFailed);
          status_.ErrorCode = CodeOf(err);
        }
      } else {
        setStateLocked(status_, UpdateState::kReady);
        status_.ErrorCode.clear();
      }
    }
  }
  // Comes after the status is written, so whoever waited sees the final state. Replaced runs
  // signal too, or the successor waiting for them would never begin.
  r->finish();
}

// The partial file one download writes, and what was written to it.
struct Updater::Download {
  // The descriptor may be negative; fetch checks it before the first use.
  Download(std::string partPath, int fd) : part(std::move(partPath)), file(fd) {}
  // Removes the partial file and hands the error back.
  base::Error fail(base::Error e) const {
    (void)base::RemoveFile(part);
    return e;
  }

  const std::string part;
  FileHandle file;
  std::unique_ptr<Sha256> hash;
  int64_t written = 0;
  // Tells a disk failure from a network one, since to the transport both are just a request that
  // failed.
  bool writeFailed = false;
};

// The edit runs with mu_ held, so it must be short and must not call a method that takes mu_, such
// as Status.
void Updater::editCurrent(const std::shared_ptr<Run>& run, const std::function<void(UpdateStatus&)>& edit) {
  std::lock_guard lock(mu_);
  if (current_ == run) edit(status_);
}

base::Error Updater::fetch(const std::shared_ptr<Run>& run, const std::string& path,
                           const apirecords::DirectDownload& d) {
  if (base::Error e = base::MakeDirs(opts_.dir, 0700)) return updateFail(kUpdateStorage, e);
  if (!opts_.transport) return updateFail(kUpdateNetwork, "no transport");
  const std::string part = path + ".part";
  // The reply's status is known only once its body is read, so every reply
  // is written to the partial file and a redirect's body is thrown away.
  Download dl(part, ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_NOFOLLOW makes the open fail on a symbolic link at this path, and O_TRUNC drops what an
  // earlier download left.
  if (dl.file.get() < 0) return updateFail(kUpdateStorage, base::PathError("open", part, errno));
  base::Result<httptransport::HTTPResponse> resp = transfer(run, dl, d);
  if (!resp) return resp.error();
  return keepDownload(run, dl, path, d, *resp);
}

// Follows redirects itself, so that a target passes CheckURL before it is requested. On success
// the file, hash and count describe the last reply only.
base::Result<httptransport::HTTPResponse> Updater::transfer(const std::shared_ptr<Run>& run, Download& dl,
                                                  const apirecords::DirectDownload& d) {
  const base::Context& ctx = run->ctx;
  httptransport::HTTPRequest req;
  req.method = "GET";
  req.follow_redirects = false;
  req.timeout = opts_.overallTimeout;
  req.connect_timeout = opts_.connectTimeout;
  req.low_speed_bytes = opts_.lowSpeedBytes;
  req.low_speed_time = opts_.lowSpeedTime;
  // One byte over the announced size is enough to tell that a body is too long: for 1000 bytes the
  // cap is 1001.
  req.max_body = static_cast<size_t>(d.SizeBytes) + 1;
  req.on_body = [&](std::string_view chunk) {
    if (!writeAll(dl.file.get(), chunk)) {
      dl.writeFailed = true;
      return false;
    }
    // Hashed only after the write succeeded, so the sum covers what is in the file.
    dl.hash->Update(chunk);
    dl.written += static_cast<int64_t>(chunk.size());
    editCurrent(run, [&](UpdateStatus& st) { st.ReceivedBytes = dl.written; });
    return true;
  };

  std::string url(base::TrimSpace(d.URL));
  httptransport::HTTPResponse resp;
  for (int requests = 0;; ++requests) {
    req.url = url;
    dl.hash = std::make_unique<Sha256>();
    dl.written = 0;
    // Both calls are needed: truncating does not move the file offset, and without the seek the
    // next body would start behind a gap of zeros.
    if (::ftruncate(dl.file.get(), 0) != 0 || ::lseek(dl.file.get(), 0, SEEK_SET) != 0) {
      return base::Fail(dl.fail(updateFail(kUpdateStorage, base::PathError("truncate", dl.part, errno))));
    }
    auto r = opts_.transport->Do(ctx, req);
    if (!r) {
      // The order sorts the causes: a failed write or a cancel also makes the request fail, so
      // what remains is the network's.
      if (dl.writeFailed) return base::Fail(dl.fail(updateFail(kUpdateStorage, base::PathError("write", dl.part, errno))));
      if (ctx.Done()) return base::Fail(dl.fail(updateFail(kUpdateCancelled, ctx.Err())));
      return base::Fail(dl.fail(updateFail(kUpdateNetwork, r.error())));
    }
    resp = std::move(*r);
    const bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                          resp.status == 308;
    if (!redirect) break;
    const std::string location = resp.headers.Get("Location");
    // A redirect without a target counts as the final reply, and keepDownload turns it down
    // because its status is not 200.
    if (location.empty()) break;
    // With maxRedirects 3, the redirects of requests 0, 1 and 2 are followed; the one answering
    // request 3 fails, as 3 + 1 > 3.
    if (requests + 1 > opts_.maxRedirects) {
      return base::Fail(dl.fail(updateFail(kUpdateHostNotAllowed, "too many redirects")));
    }
    // Resolved against the URL that just answered, which after a first redirect is no longer the
    // offer's.
    auto next = resolveLocation(url, location);
    if (!next) return base::Fail(dl.fail(updateFail(kUpdateHostNotAllowed, next.error())));
    if (base::Error e = CheckURL(*next)) return base::Fail(dl.fail(e));
    url = *next;
  }
  // A final reply with an empty body never runs on_body, so this clears the count left by a
  // redirect's body.
  editCurrent(run, [&](UpdateStatus& st) { st.ReceivedBytes = dl.written; });
  if (base::Error e = CheckURL(url)) return base::Fail(dl.fail(e));
  return resp;
}

// Nothing gets the final name before status, size and sum have all matched; each failure removes
// the partial file.
base::Error Updater::keepDownload(const std::shared_ptr<Run>& run, Download& dl, const std::string& path,
                                  const apirecords::DirectDownload& d, const httptransport::HTTPResponse& resp) {
  if (resp.status != 200) return dl.fail(updateFail(kUpdateHTTPStatus, fmt::format("status {}", resp.status)));
  if (const std::string cl = resp.headers.Get("Content-Length"); !cl.empty()) {
    // Text that is no number parses as 0 and is ignored like a missing header; the bytes counted
    // below decide then.
    const int64_t n = std::strtoll(cl.c_str(), nullptr, 10);
    if (n >= 1 && n != d.SizeBytes) {
      return dl.fail(updateFail(kUpdateSizeMismatch, fmt::format("content-length {}, want {}", n, d.SizeBytes)));
    }
  }
  // Flushed before the rename, so the final name does not stand for data not yet on disk. If fsync
  // fails, release is not reached and the handle still closes the file.
  if (::fsync(dl.file.get()) != 0 || ::close(dl.file.release()) != 0) {
    return dl.fail(updateFail(kUpdateStorage, base::PathError("close", dl.part, errno)));
  }
  editCurrent(run, [](UpdateStatus& st) { setStateLocked(st, UpdateState::kVerifying); });
  if (dl.written != d.SizeBytes) {
    return dl.fail(updateFail(kUpdateSizeMismatch, fmt::format("got {} bytes, want {}", dl.written, d.SizeBytes)));
  }
  // The sum was built while the bytes came in, so the file need not be read again here.
  if (dl.hash->HexDigest() != d.SHA256) return dl.fail(updateFail(kUpdateHashMismatch, "sha256 mismatch"));
  (void)base::RemoveFile(path);
  // Both names are in one directory, so the rename copies nothing and no half-written file appears
  // under the final name.
  if (::rename(dl.part.c_str(), path.c_str()) != 0) {
    return dl.fail(updateFail(kUpdateStorage, base::PathError("rename", dl.part, errno)));
  }
  return {};
}

// Reads the file anew: it may have changed on disk since the download, and the sum taken then says
// nothing about that.
base::Error Updater::verifyFile(const std::string& path, const apirecords::DirectDownload& d) const {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0) return updateFail(kUpdateStorage, base::PathError("open", path, errno));
  Sha256 hash;
  int64_t total = 0;
  // Stops one byte past the expected size: a 5000-byte file offered as 1000 is read to 1001, which
  // already fails the comparison, and the error names 1001.
  const int64_t limit = d.SizeBytes + 1;
  std::string buf(64 * 1024, '\0');
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    const ssize_t n = ::read(f.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return updateFail(kUpdateStorage, base::PathError("read", path, errno));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  if (total != d.SizeBytes) {
    return updateFail(kUpdateSizeMismatch, fmt::format("file has {} bytes, want {}", total, d.SizeBytes));
  }
  if (hash.HexDigest() != d.SHA256) return updateFail(kUpdateHashMismatch, "sha256 mismatch");
  return {};
}

UpdateStatus Updater::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Cancels the current run and gives it at most cancelWait to end. The wait is made without mu_,
// which the run needs to write its final status.
UpdateStatus Updater::Cancel() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    r = current_;
  }
  if (r) {
    r->cancel();
    (void)r->waitFor(opts_.cancelWait);
  }
  std::lock_guard lock(mu_);
  // Covers a run that has not ended in time. A download that became ready or failed meanwhile
  // keeps that state.
  if (const UpdateState st = stateOf(status_); st == UpdateState::kDownloading || st == UpdateState::kVerifying) {
    setStateLocked(status_, UpdateState::kCancelled);
    status_.ErrorCode = std::string(kUpdateCancelled);
  }
  return status_;
}

// Waits without a limit for the run current at the call, not for one started later; with no run it
// returns at once.
UpdateStatus Updater::Wait() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    r = current_;
  }
  if (r) r->wait();
  return Status();
}

void Updater::setFailed(const base::Error& err) {
  std::lock_guard lock(mu_);
  setStateLocked(status_, UpdateState::kFailed);
  status_.ErrorCode = CodeOf(err);
}

// Copies the offer and path under the lock and then works without it, so the status stays readable
// during the hashing and the launch.
base::Error Updater::Install() {
  apirecords::DirectDownload d;
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (stateOf(status_) != UpdateState::kReady || !download_) {
      return updateFail(kUpdateNotReady, "state " + status_.State);
    }
    d = *download_;
    path = path_;
  }
  if (base::Error e = verifyFile(path, d)) {
    (void)base::RemoveFile(path);
    // The failed state, with the file removed, lets Start fetch the same offer again; left at
    // ready, it would only return the old status.
    setFailed(e);
    return e;
  }
  base::Error launched = opts_.launch ? opts_.launch(path) : base::Error::New("no handler for the package");
  if (launched) {
    base::Error e = updateFail(kUpdateLaunchFailed, launched);
    // The package stays on disk, but the state is no longer ready, so another Install is refused
    // until a new Start completes.
    setFailed(e);
    return e;
  }
  std::lock_guard lock(mu_);
  // Means that the launcher took the package, not that the installation finished.
  setStateLocked(status_, UpdateState::kInstalling);
  return {};
}

void Updater::record(const std::string& action, const base::Error& err, const UpdateStatus& status) const {
  if (opts_.record) opts_.record(action, err, status);
}

// A failed Start is still answered as a status, with the failed state and its code for the page;
// only a missing offer is an error, and that one is not recorded.
base::Result<UpdateStatus> Updater::UserStart(const std::string& latest,
                                              const std::optional<apirecords::DirectDownload>& d) {
  if (!d) return base::Fail(base::Error::New("direct update unavailable"));
  auto started = Start(latest, d);
  const UpdateStatus status = started ? *started : Status();
  record("start", started ? base::Error() : started.error(), status);
  return status;
}

UpdateStatus Updater::UserCancel() {
  UpdateStatus status = Cancel();
  record("cancel", {}, status);
  return status;
}

base::Result<UpdateStatus> Updater::UserInstall() {
  base::Error err = Install();
  // Read after Install, so the record shows the state the action led to.
  const UpdateStatus status = Status();
  record("install", err, status);
  // Unlike UserStart, a failure goes back to the caller as an error, once it has been recorded.
  if (err) return base::Fail(err);
  return status;
}

}  // namespace tavro::desktop
