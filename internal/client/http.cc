/*
 * Sends HTTP requests through libcurl and follows redirects one hop at a time above it.
 * CurlTransport::RoundTrip turns an HttpRequest into a libcurl easy handle and points OnHeader,
 * OnBody and OnProgress at one Transfer record on its stack. It then runs the handle through
 * Perform on a pooled multi handle. The callbacks fill the HttpResponse as data arrives and leave
 * flags that RoundTrip reads afterwards to choose between an answer, a context error, a time-out
 * and a transport failure. Each transport lazily builds one Shared, which holds the DNS and
 * TLS-session share and the idle multi handles, so later transfers can reuse connections.
 * HttpClient::Do calls RoundTrip once per hop, resolving Location with ResolveReference and asking
 * CheckRedirect before each next hop.
 */
#include "internal/client/http.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/cliutil/verify.h"
#include "internal/client/api_error.h"
#include "internal/client/curl_api.h"

namespace kelvrin::client {

// A name is rewritten only when every byte is an HTTP token character; the first byte outside that
// set, such as a space in "x api", returns the name exactly as given.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // Upper-cases the first byte and each byte after a '-', and lower-cases the rest, so
  // "x-API-token" becomes "X-Api-Token"; the test uses the converted byte, which is the same for
  // '-'.
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Del drops every earlier entry of the name in any letter case, so the new pair is appended at the
// end of the list rather than taking the old entry's place.
void HeaderList::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  // Names are stored canonicalized, but every lookup compares with EqualFold, so a name that was
  // kept as given still matches in any case.
  items_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderList::Del(std::string_view name) {
  // Erase-remove drops every matching pair and keeps the order of the others.
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return strings::EqualFold(kv.first, name); }),
               items_.end());
}

bool HeaderList::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return strings::EqualFold(kv.first, name); });
}

// Returns a copy of the first match in insertion order; a missing header and an empty value both
// give "", so Has is needed to tell them apart.
std::string HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (strings::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HeaderList::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (strings::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Each name and value is overwritten in place before clear(), because destroying the strings would
// release their storage with the bytes still in it.
void HeaderList::Wipe() {
  for (auto& [k, v] : items_) {
    explicit_bzero(k.data(), k.size());
    explicit_bzero(v.data(), v.size());
  }
  items_.clear();
}

namespace {

// The state of one transfer, shared by the three callbacks through libcurl's user pointer; it
// lives on RoundTrip's stack and must outlive Perform.
struct Transfer {
  const cliutil::Context* ctx = nullptr;
  size_t max_body = 0;
  HttpResponse* resp = nullptr;
  const HttpRequest* req = nullptr;
  bool got_status = false;
  int status = 0;  // of the status line last received
  // The error returned by req->sink; RoundTrip checks it before any libcurl result code.
  Error sink_error;
  bool skipped_body = false;  // an error answer's body, not read
  // The header limit (TransportOptions::header_timeout) and what it needs.
  const CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  std::chrono::nanoseconds header_timeout{0};
  std::chrono::steady_clock::time_point start;
  bool got_header = false;
  bool header_timed_out = false;
};

// libcurl calls this once per header line, including each status line and the blank line that ends
// each header block; every path returns size * n, since a shorter count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->got_header = true;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of an answer's headers; a 1xx answer is followed by another.
    if (t->got_status && t->status >= 200) t->resp->headers_complete = true;
    return size * n;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after 100 Continue): start over. "HTTP/1.1 404 Not Found".
    t->resp->headers = HeaderList();
    t->resp->headers_complete = false;
    t->got_status = true;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    t->status = 0;
    // Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives rest "404 Not
    // Found", status 404 and, from offset 4, reason "Not Found"; a status line without a space
    // leaves status 0 and reason "".
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++) {
      t->status = t->status * 10 + (rest[i] - '0');
    }
    t->resp->reason = rest.size() > 4 ? std::string(strings::TrimSpace(rest.substr(4))) : "";
    return size * n;
  }
  size_t colon = line.find(':');
  // A line without a colon, or one that starts with a colon, is dropped; spaces and tabs around
  // the value are trimmed.
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp->headers.Add(line.substr(0, colon), value);
  }
  return size * n;
}

// libcurl's write callback; returning anything other than len ends the transfer with
// CURLE_WRITE_ERROR, which RoundTrip treats as success when too_large or skipped_body is set, and
// as the sink's error when sink_error is set.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // t->status comes from the last status line seen, which is the final answer's by the time body
  // bytes arrive.
  if (t->req->skip_error_body && (t->status < 200 || t->status > 299)) {
    t->skipped_body = true;
    return 0;  // stops the transfer
  }
  // Only a 200 answer streams into the sink; the bodies of other answers, 2xx ones included, are
  // buffered under max_body.
  if (t->req->sink && t->status == 200) {
    if (Error e = t->req->sink(std::string_view(data, len))) {
      t->sink_error = e;
      return 0;  // stops the transfer
    }
    return len;
  }
  // Room for one byte past the bound: the byte that shows it was passed.
  size_t room = t->max_body + 1 - std::min(t->resp->body.size(), t->max_body + 1);
  if (len >= room) {
    t->resp->body.append(data, room);
    t->resp->too_large = true;
    return 0;  // stops the transfer
  }
  t->resp->body.append(data, len);
  return len;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; RoundTrip then tells
// cancellation from a header time-out by ctx.Done() and header_timed_out.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  // Once any header line has arrived, the header limit no longer applies.
  if (t->header_timeout.count() <= 0 || t->got_header) return 0;
  // The header limit counts from the moment the connection was ready.
  curl_off_t ready_us = 0;
  // The pre-transfer time stays 0 until the connection is ready, so no waiting is counted before
  // that.
  if (t->curl->easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &ready_us) != CURLE_OK ||
      ready_us <= 0) {
    return 0;
  }
  // Elapsed time minus the time spent getting ready: 3 s after start with the connection ready at
  // 1 s gives 2 s waited.
  auto waited = std::chrono::steady_clock::now() - t->start - std::chrono::microseconds(ready_us);
  if (waited > t->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  return 0;
}

// Frees a header list, first clearing its lines when they hold a secret.
void FreeHeaders(const CurlApi& curl, curl_slist* headers, bool secret) {
  // The slist entries are NUL-terminated copies, so strlen covers each whole line.
  if (secret) {
    for (curl_slist* h = headers; h != nullptr; h = h->next) {
      if (h->data) explicit_bzero(h->data, strlen(h->data));
    }
  }
  curl.slist_free_all(headers);
}

// Runs the transfer on the multi handle `m`, looking at the context every
// 50 ms so that a cancel stops a transfer that is waiting on the network.
CURLcode Perform(const CurlApi& curl, CURLM* m, CURL* h, const cliutil::Context& ctx) {
  // Without a multi handle the transfer blocks in easy_perform, and a cancel is seen only through
  // OnProgress.
  if (!m) return curl.easy_perform(h);
  curl.multi_add_handle(m, h);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    // A multi-level failure has no transfer result of its own and is reported as
    // CURLE_FAILED_INIT.
    if (curl.multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // All queued messages are drained; only this handle is attached, so a DONE message is its
    // result.
    while (CURLMsg* msg = curl.multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits up to 50 ms for socket activity before checking the transfer and the context again.
    curl.multi_poll(m, nullptr, 0, 50, nullptr);
  }
  // The easy handle is detached on every exit from the loop, so the multi handle can go back to
  // the pool empty.
  curl.multi_remove_handle(m, h);
  return result;
}

// Builds Go-style messages from the libcurl code, using errbuf (filled through
// CURLOPT_ERRORBUFFER) or, when it is empty, libcurl's text for the code. Only time-outs pass true
// for both flags.
Error TransportFailure(const CurlApi& curl, CURL* h, CURLcode code, const char* errbuf, const std::string& host) {
  long os_errno = 0;
  curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf[0] ? errbuf : curl.easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return MakeTransportError("dial tcp: lookup " + host + ": no such host", true, false);
    case CURLE_COULDNT_CONNECT:
      return MakeTransportError(
          "dial tcp " + host + ": connect: " +
              (os_errno ? base::ErrnoText(static_cast<int>(os_errno)) : detail),
          true, false);
    case CURLE_OPERATION_TIMEDOUT:
      return MakeTransportError("i/o timeout (" + detail + ")", true, true);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return MakeTransportError(
          "read tcp " + host + ": " +
              (os_errno ? base::ErrnoText(static_cast<int>(os_errno)) : detail),
          true, false);
    default:
      return MakeTransportError(detail, false, false);
  }
}

// TLS sessions and name lookups are shared between the
// transfers of one transport (and so between the copies of one client).
class CurlShare {
 public:
  // When share_init fails, share_ stays null and RoundTrip leaves CURLOPT_SHARE unset, so
  // transfers still run without sharing.
  explicit CurlShare(const CurlApi& curl) : curl_(curl) {
    share_ = curl.share_init();
    if (!share_) return;
    curl.share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    // libcurl keeps `this` as the lock user data, so the object must stay at one address; copying
    // is deleted for that reason.
    curl.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (share_) curl_.share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  // There is one mutex per kind of shared data, so DNS and TLS-session locking never wait on each
  // other; the access mode is ignored, and shared access locks as exclusive does.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->mu_[Index(data)].unlock();
  }
  // A kind outside the array falls back to mutex 0.
  static size_t Index(curl_lock_data data) {
    return static_cast<size_t>(data) < kLocks ? static_cast<size_t>(data) : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  const CurlApi& curl_;
  CURLSH* share_ = nullptr;
  std::mutex mu_[kLocks];
};

// Idle multi handles. A multi handle keeps the connections of its finished
// transfers alive in its own cache, so the next transfer that runs on it
// reuses them; a handle serves one transfer at a time, which keeps the
// cache to one thread (libcurl does not support sharing connections
// between concurrent threads through a share object).
class MultiPool {
 public:
  explicit MultiPool(const CurlApi& curl) : curl_(curl) {}
  ~MultiPool() {
    for (CURLM* m : idle_) curl_.multi_cleanup(m);
  }
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;

  // The handle used last (its connections are the likeliest still open),
  // or a new one; null when libcurl cannot make one.
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_.multi_init();
  }

  // A null handle from a failed Take is ignored; past kMaxIdle idle handles, the returned one is
  // closed along with its connections.
  void Give(CURLM* m) {
    if (!m) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_.multi_cleanup(m);
  }

 private:
  // Enough for the usual worker pools (sync runs 4 by default); the extra
  // handles of a wider pool are closed after their transfer.
  static constexpr size_t kMaxIdle = 16;
  const CurlApi& curl_;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> RoundTrip(const HttpRequest& req, const cliutil::Context& ctx,
                                 std::chrono::nanoseconds timeout, size_t max_body) override {
    auto loaded = Curl();
    if (!loaded.ok()) return loaded.error();  // nothing was sent
    const CurlApi& curl = **loaded;
    if (Error e = ctx.Err()) return e;
    if (options_.https_only && strings::ToLower(req.url).rfind("https://", 0) != 0) {
      return MakeTransportError("refusing a URL that is not https", false, false);
    }
    // The first call builds the share and the pool; every later transfer of this transport uses
    // the same ones.
    Shared& shared = Share(curl);
    CURLSH* share = shared.share.get();
    CURL* h = curl.easy_init();
    if (!h) return MakeTransportError("cannot start HTTP transfer", false, false);
    HttpResponse resp;
    Transfer t;
    t.ctx = &ctx;
    t.max_body = max_body;
    t.resp = &resp;
    t.req = &req;
    t.curl = &curl;
    t.handle = h;
    t.header_timeout = options_.header_timeout;
    // libcurl writes its message here during the transfer; zeroing it first lets TransportFailure
    // test errbuf[0].
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers.items()) {
      // libcurl drops a header given as "Name:" and sends an empty one given as "Name;", so an
      // empty value takes the semicolon form.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl.slist_append(headers, line.c_str());
      // slist_append copies the line, so the local copy can be cleared at once when the headers
      // hold a secret.
      if (req.secret_headers) explicit_bzero(line.data(), line.size());
    }
    // The empty "Expect:" stops libcurl adding Expect: 100-continue; the empty "Content-Type:"
    // removes the form type libcurl adds for POSTFIELDS when the caller set none.
    headers = curl.slist_append(headers, "Expect:");
    if (!req.headers.Has("Content-Type")) headers = curl.slist_append(headers, "Content-Type:");

    curl.easy_setopt(h, CURLOPT_URL, req.url.c_str());
    if (share) curl.easy_setopt(h, CURLOPT_SHARE, share);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
    // NOSIGNAL keeps libcurl from using signals for time-outs, which matters when transfers run on
    // several threads.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl never follows redirects here; HttpClient::Do follows them so the redirect policy
    // sees each hop.
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (req.once) curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress reporting must be switched on for the xferinfo callback, and with it cancellation
    // and the header limit, to run.
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (options_.ignore_environment) {
      // Not even the proxy variables: no proxy at all.
      curl.easy_setopt(h, CURLOPT_PROXY, "");
      curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (!options_.ca_file.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.connect_timeout.count() > 0) {
      curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
    }
    // A zero timeout sets no overall limit on the transfer.
    if (timeout.count() > 0) {
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(timeout));
    }
    if (req.method == "GET") {
      curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      // libcurl does not copy POSTFIELDS data, so req.body must stay unchanged until Perform
      // returns.
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    // The header limit is measured from this moment, minus the time libcurl takes to get the
    // connection ready.
    t.start = std::chrono::steady_clock::now();
    CURLM* multi = shared.multis.Take();
    CURLcode code = Perform(curl, multi, h, ctx);
    shared.multis.Give(multi);
    long status = 0;
    // The status comes from libcurl's final response code rather than from the parsed status line.
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    // The branches below are ordered: a sink error wins, then deliberate stops by OnBody, then
    // cancellation, then the header time-out, then a body cut off after a status line, and only
    // then a plain failure.
    Result<HttpResponse> out = Error();
    if (t.sink_error) {
      out = t.sink_error;
    } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && (resp.too_large || t.skipped_body))) {
      out = std::move(resp);
    } else if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
      out = ctx.Err();
    } else if (code == CURLE_ABORTED_BY_CALLBACK && t.header_timed_out) {
      out = MakeTransportError("i/o timeout (awaiting response headers)", true, true);
    } else if (t.got_status && status > 0 && code != CURLE_OPERATION_TIMEDOUT) {
      // The answer started but its body broke off.
      resp.read_error = TransportFailure(curl, h, code, errbuf, HostOf(req.url));
      out = std::move(resp);
    } else if (ctx.Done()) {
      out = ctx.Err();
    } else {
      out = TransportFailure(curl, h, code, errbuf, HostOf(req.url));
    }
    // The headers and handle are freed only after every result has been read from h.
    FreeHeaders(curl, headers, req.secret_headers);
    curl.easy_cleanup(h);
    return out;
  }

 private:
  // What the transfers of this transport share: name lookups and TLS
  // sessions, and the idle handles that keep connections. The pool goes
  // first, closing its connections while the share still stands.
  struct Shared {
    explicit Shared(const CurlApi& curl) : share(curl), multis(curl) {}
    CurlShare share;
    MultiPool multis;
  };
  // Rounds down to milliseconds but never below 1, so 500 µs becomes 1 ms instead of 0, which
  // libcurl takes as no limit.
  static long Millis(std::chrono::nanoseconds d) {
    return static_cast<long>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  TransportOptions options_;
  // Made with the first transfer, so that building a client loads nothing.
  Shared& Share(const CurlApi& curl) {
    // call_once makes the first construction thread-safe; later calls ignore their curl argument.
    std::call_once(shared_once_, [&] { shared_ = std::make_unique<Shared>(curl); });
    return *shared_;
  }
  std::once_flag shared_once_;
  std::unique_ptr<Shared> shared_;
  static std::string HostOf(const std::string& url) {
    cliutil::URLParts u;
    if (!cliutil::ParseURL(url, &u)) return "";
    return u.host;
  }
};

// Only these codes are followed; 300, 304 and others come back as the answer.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

// via holds the earlier requests, the original first; next is compared with that original, not
// with the previous hop. Do pushes before calling, so via.size() reaches 10 at the 10th redirect,
// which is refused; only scheme and host are compared.
Error DefaultRedirectPolicy(const HttpRequest& next, const std::vector<HttpRequest>& via) {
  if (via.size() >= 10) return Error("stopped after 10 redirects");
  if (!via.empty()) {
    cliutil::URLParts a, b;
    bool ok = cliutil::ParseURL(via.front().url, &a) && cliutil::ParseURL(next.url, &b);
    if (!ok || a.scheme != b.scheme || !strings::EqualFold(a.host, b.host)) {
      return Error("cross-origin or downgrade redirect refused");
    }
  }
  return Error();
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  cliutil::URLParts b;
  if (!cliutil::ParseURL(base, &b)) return std::string(ref);
  // Absolute reference: has a scheme before any '/', '?' or '#'.
  size_t colon = ref.find(':');
  size_t stop = ref.find_first_of("/?#");
  // A colon before any '/', '?' or '#' marks a scheme, so "mailto:x" is returned unchanged, while
  // "a/b:c" is relative.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    return std::string(ref);
  }
  std::string origin = b.scheme + "://" + b.host;
  if (ref.substr(0, 2) == "//") {
    std::string out = b.scheme;
    out += ':';
    out.append(ref);
    return out;
  }
  if (!ref.empty() && ref[0] == '/') return origin + std::string(ref);
  if (!ref.empty() && ref[0] == '?') return origin + b.path + std::string(ref);
  size_t slash = b.path.rfind('/');
  std::string out = origin;
  // A base with no '/' in its path resolves "next" to origin + "/next".
  if (slash == std::string::npos) {
    out.push_back('/');
  } else {
    out.append(b.path, 0, slash + 1);
  }
  out.append(ref);
  return out;
}

Result<HttpResponse> HttpClient::Do(HttpRequest req, const cliutil::Context& ctx,
                                    size_t max_body) const {
  std::vector<HttpRequest> via;
  // One deadline covers every hop; each RoundTrip gets only the time still left.
  auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (true) {
    // With Timeout 0 each hop is passed 0, which means no limit.
    std::chrono::nanoseconds left = Timeout;
    if (Timeout.count() > 0) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return MakeTransportError("i/o timeout (Client.Timeout exceeded)", true, true);
      }
    }
    auto resp = transport->RoundTrip(req, ctx, left, max_body);
    if (!resp.ok()) return resp;
    std::string location = resp->headers.Get("Location");
    // A redirect status without a Location header is returned as the answer.
    if (!IsRedirect(resp->status) || location.empty()) return resp;

    HttpRequest next;
    next.url = ResolveReference(req.url, location);
    next.once = req.once;
    // Headers and the sink carry over to the next hop unchanged; only the method change below
    // drops the content headers.
    next.headers = req.headers;
    next.sink = req.sink;
    // 307 and 308 keep the method and body; 301, 302 and 303 turn any method other than GET or
    // HEAD into a GET without body or content headers.
    bool keep_body = resp->status == 307 || resp->status == 308;
    if (keep_body || req.method == "GET" || req.method == "HEAD") {
      next.method = req.method;
      if (keep_body) next.body = req.body;
    } else {
      next.method = "GET";
      next.headers.Del("Content-Type");
      next.headers.Del("Content-Length");
    }
    // The current request is pushed before the policy runs, so the policy sees the whole chain up
    // to this hop.
    via.push_back(req);
    if (CheckRedirect) {
      if (Error e = CheckRedirect(next, via)) {
        // A refused hop becomes a transport error with both flags false, carrying the policy's
        // message.
        return MakeTransportError(e.message(), false, false);
      }
    }
    req = std::move(next);
  }
}

std::shared_ptr<HttpClient> newHTTPClient(std::chrono::nanoseconds timeout, std::string ca_file) {
  auto c = std::make_shared<HttpClient>();
  c->Timeout = timeout;
  c->transport = NewCurlTransport({.ca_file = std::move(ca_file)});
  c->CheckRedirect = DefaultRedirectPolicy;
  return c;
}

}  // namespace kelvrin::client
