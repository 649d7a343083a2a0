#include "tests/support/fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_limit.h"
#include "tests/support/tls_cert.h"

namespace kelvrin::testing {

// ---- FakeResponse ----

FakeResponse FakeResponse::Json(int status, std::string body) {
  // Keeps the default content_type, application/json.
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

FakeResponse FakeResponse::Bytes(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Serve checks drop before it uses any status or body, so only the flag matters here.
FakeResponse FakeResponse::Drop() {
  FakeResponse r;
  r.drop = true;
  return r;
}

// Appends rather than replaces, so a name given twice gets one set_header call each; returns *this
// for chaining.
FakeResponse& FakeResponse::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeResponse& FakeResponse::Delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

FakeResponse& FakeResponse::Hold() {
  hold = true;
  return *this;
}

// ---- RecordedRequest ----

namespace {

// Form-style decoding: %XX and '+' as space.
std::string DecodeQueryPart(std::string_view s) {
  // Example: "a%2Fb+c" gives "a/b c". A '%' without two hex digits after it, as in "%zz" or a
  // trailing "%4", is copied as it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && strings::HexDigitValue(s[i + 1]) >= 0 &&
               strings::HexDigitValue(s[i + 2]) >= 0) {
      // The high digit times 16 plus the low one: "%41" gives 65, 'A'.
      out += static_cast<char>(strings::HexDigitValue(s[i + 1]) * 16 + strings::HexDigitValue(s[i + 2]));
      // Skips the two hex digits just used.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls fn(decoded name, decoded value) for each pair until it returns true.
template <typename Fn>
bool ForEachParam(std::string_view query, Fn fn) {
  // Splits on '&'. The loop runs while start <= size, so the piece after the last '&' is still
  // seen; moving start to size + 1 ends it. Empty pieces, as in "a=1&&b=2", are skipped.
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = DecodeQueryPart(pair.substr(0, eq));
      // A piece without '=' is a parameter with an empty value, so "flag" satisfies HasParam while
      // Param returns "".
      std::string value =
          eq == std::string_view::npos ? std::string() : DecodeQueryPart(pair.substr(eq + 1));
      if (fn(name, value)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// Linear scan; when a name repeats, the first one in recorded order wins.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return true;
  }
  return false;
}

// Names are compared after decoding, so Param("a b") finds "a+b=1". An empty result can mean
// absent or empty; HasParam tells the two apart.
std::string RecordedRequest::Param(std::string_view name) const {
  std::string found;
  ForEachParam(query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool RecordedRequest::HasParam(std::string_view name) const {
  return ForEachParam(query, [&](const std::string& k, const std::string&) { return k == name; });
}

std::string RecordedRequest::Target() const { return query.empty() ? path : path + "?" + query; }

// ---- FakeService ----

namespace {

// Returns -1 when fd is no socket or not IPv4/IPv6, which lets ShutdownConnections pass over every
// other descriptor.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Also returns -1 when the socket has no peer, as for a listening socket.
int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// The server does not hand out its connection sockets, so find them among
// our descriptors: accepted on `port`, connected to `peer_port` (any peer
// when -1). Each gets shut down, which ends the connection for both sides.
void ShutdownConnections(int port, int peer_port) {
  // A client socket of this same process connected to the service has the service port as its
  // peer, not as its local port, so only server-side sockets match.
  for (int fd : OpenDescriptors()) {
    if (LocalPort(fd) != port) continue;
    int peer = PeerPort(fd);
    if (peer < 0) continue;  // the listening socket
    // shutdown, unlike close, leaves the descriptor number with the server that owns it while
    // ending the connection.
    if (peer_port == -1 || peer == peer_port) ::shutdown(fd, SHUT_RDWR);
  }
}

// One thread per connection instead of a fixed pool: held and delayed
// requests, and idle keep-alive connections of a program under test, must
// never starve the next request. Threads inherit the creating (listening)
// thread's signal mask.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // Counts each accepted connection (one task each) in `accepted`.
  explicit ThreadPerConnection(std::atomic<size_t>* accepted) : accepted_(accepted) {}

  // Each call is one accepted connection, so this count is what Connections() reports.
  void enqueue(std::function<void()> fn) override {
    ++*accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    // Join the finished ones so a long test does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // done is the thread's last step, so joining a done thread returns at once.
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // The shared_ptr keeps the flag alive both for the thread that sets it and for the list entry
    // that reads it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                *done = true;
                              }),
                              done});
  }

  // Takes the list under the lock, then joins without holding it, so an enqueue arriving meanwhile
  // is not blocked behind the joins.
  void shutdown() override {
    std::list<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Points into Impl::connections; Impl owns the server that owns this queue, so the counter
  // outlives it.
  std::atomic<size_t>* accepted_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace

// Shared by the public methods and the worker threads. mu guards routes, fallback, requests, held,
// release_generation and stopping. cv is notified whenever requests grows, held changes,
// release_generation moves on or stopping is set.
struct FakeService::Impl {
  struct Route {
    std::vector<FakeResponse> responses;
    // Index of the next scripted response; it stops at responses.size(), after which the last one
    // repeats.
    size_t next = 0;
    // When set, responses is not used.
    std::function<FakeResponse(const RecordedRequest&)> handler;
  };

  Options options;
  std::atomic<size_t> connections{0};
  // Holds the PEM files named in cert for the service's lifetime; set only with TLS.
  std::unique_ptr<TempDir> cert_dir;
  TestCertificate cert;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Route> routes;
  FakeResponse fallback = FakeResponse::Json(404, R"({"error":"not found"})");
  std::vector<RecordedRequest> requests;
  size_t held = 0;
  // Counts ReleaseHeld calls. A held request waits until this moves past the value it saw on
  // arrival, so one call releases every request held before it and none held after it.
  uint64_t release_generation = 0;
  bool stopping = false;

  // Picks the answer; records the request first (marked scripted or not).
  FakeResponse Choose(RecordedRequest& rec) {
    std::function<FakeResponse(const RecordedRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = routes.find({rec.method, rec.path});
      rec.scripted = it != routes.end();
      requests.push_back(rec);
      // Wakes WaitForRequests.
      cv.notify_all();
      if (it == routes.end()) return fallback;
      Route& r = it->second;
      if (!r.handler) {
        if (r.responses.empty()) return fallback;
        // With two responses, the calls give [0] (next 1), then [1] (next 2), then min(2, 1) = 1
        // again; the last response repeats and next stays at 2.
        FakeResponse resp = r.responses[std::min(r.next, r.responses.size() - 1)];
        if (r.next < r.responses.size()) ++r.next;
        return resp;
      }
      // Copied out so the handler runs after the lock is released. It may take its time, and a
      // Script or Handle that replaces the route meanwhile leaves this copy intact.
      handler = r.handler;
    }
    return handler(rec);
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // target keeps the raw path and the query together; path is used only when target is empty.
    const std::string& target = req.target.empty() ? req.path : req.target;
    size_t q = target.find('?');
    rec.path = target.substr(0, q);
    rec.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // Added by the server itself, not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;

    // The request is recorded before any delay or hold, so tests can wait for a request that is
    // still unanswered.
    FakeResponse resp = Choose(rec);

    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate ends the wait early once Stop sets stopping; otherwise the full delay
      // passes.
      if (resp.delay.count() > 0) {
        cv.wait_for(lock, resp.delay, [this] { return stopping; });
      }
      // A hold that starts after Stop is skipped.
      if (resp.hold && !stopping) {
        uint64_t gen = release_generation;
        ++held;
        // Wakes WaitForHeld.
        cv.notify_all();
        cv.wait(lock, [&] { return stopping || release_generation != gen; });
        --held;
        cv.notify_all();
      }
    }

    if (resp.drop) {
      // Cuts only this request's connection, found through the client's port.
      ShutdownConnections(port, req.remote_port);
      res.status = 500;
      return;
    }
    res.status = resp.status;
    std::string content_type = resp.content_type;
    for (const auto& [k, v] : resp.headers) {
      // A Content-Type among the headers replaces content_type instead of adding a second one.
      if (strings::EqualFold(k, "Content-Type")) {
        content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // set_content also sets the Content-Type header; assigning body directly sends none.
    if (!content_type.empty()) {
      res.set_content(resp.body, content_type.c_str());
    } else {
      res.body = resp.body;
    }
  }
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  im->options = options;
  if (options.tls) {
    im->cert_dir = std::make_unique<TempDir>();
    auto cert = MakeTestCertificate(im->cert_dir->path());
    if (!cert.ok()) {
      std::fprintf(stderr, "kelvrin test support: %s\n", cert.error().message().c_str());
      std::abort();
    }
    im->cert = *cert;
    im->server = std::make_unique<httplib::SSLServer>(im->cert.cert_file.c_str(),
                                                      im->cert.key_file.c_str());
  } else {
    im->server = std::make_unique<httplib::Server>();
  }
  if (!im->server->is_valid()) {
    std::fprintf(stderr, "kelvrin test support: cannot set up the fake service\n");
    std::abort();
  }
  // The server calls this for its task queue in place of its own pool. im stays valid because Impl
  // is heap-allocated and owns the server.
  im->server->new_task_queue = [im] { return new ThreadPerConnection(&im->connections); };
  // Idle keep-alive connections are cut on stop anyway.
  im->server->set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_idle.count()));
  if (options.keep_alive_max_requests > 0) {
    im->server->set_keep_alive_max_count(options.keep_alive_max_requests);
  }
  auto handler = [im](const httplib::Request& req, httplib::Response& res) { im->Serve(req, res); };
  // Matches any path, new lines included.
  const std::string any = "[\\s\\S]*";
  im->server->Get(any, handler);
  im->server->Post(any, handler);
  im->server->Put(any, handler);
  im->server->Patch(any, handler);
  im->server->Delete(any, handler);
  im->server->Options(any, handler);

  // Binding before listening makes the port known in this thread. A value of 0 or less means the
  // bind failed.
  im->port = im->server->bind_to_any_port("127.0.0.1");
  if (im->port <= 0) {
    std::fprintf(stderr, "kelvrin test support: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  im->thread = std::thread([im] {
    // Worker threads inherit this mask: a client that goes away mid-answer
    // must not kill the test program with SIGPIPE.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    im->server->listen_after_bind();
  });
  // stop() is a no-op until the server runs; wait for it so that a service
  // destroyed right away still shuts down.
  while (!im->server->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

FakeService::~FakeService() { Stop(); }

void FakeService::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A second call, including the destructor's after an explicit Stop, returns here.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes delayed and held workers so they answer before the server stops.
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  // Also cuts idle keep-alive connections, so their workers need not wait out keep_alive_idle.
  ShutdownConnections(impl_->port, -1);
  // The listening thread returns from listen_after_bind once the server is stopped.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

int FakeService::port() const { return impl_->port; }
std::string FakeService::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

// These are empty strings unless tls is set, because cert is only filled in then.
const std::string& FakeService::ca_file() const { return impl_->cert.ca_file; }
const std::string& FakeService::cert_file() const { return impl_->cert.cert_file; }
const std::string& FakeService::key_file() const { return impl_->cert.key_file; }

void FakeService::Script(std::string method, std::string path, FakeResponse response) {
  // Same as a one-element list, and that element then repeats for every call.
  Script(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
}

void FakeService::Script(std::string method, std::string path,
                         std::vector<FakeResponse> responses) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Route r;
  r.responses = std::move(responses);
  // Replaces any earlier route of this method and path, resetting next and dropping any handler.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(r);
}

void FakeService::Handle(std::string method, std::string path,
                         std::function<FakeResponse(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Route r;
  r.handler = std::move(handler);
  // Replaces a scripted list of the same route as well.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(r);
}

void FakeService::SetDefault(FakeResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(response);
}

// Returns a copy, so the test can read it while requests keep arriving.
std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::Requests(std::string_view method,
                                                   std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // Exact match on the raw path; the query is not part of it.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> FakeService::UnscriptedRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (!r.scripted) out.push_back(r);
  }
  return out;
}

size_t FakeService::Count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) ++n;
  }
  return n;
}

// Leaves held requests and route positions alone, so scripted lists go on where they were.
void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The predicate is checked under mu, so a request recorded between the call and the wait is not
  // missed.
  return impl_->cv.wait_for(lock, Bounded(timeout), [&] { return impl_->requests.size() >= n; });
}

bool FakeService::WaitForRequests(std::string_view method, std::string_view path, size_t n,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts afresh on every wake-up, because every recorded request notifies cv.
  return impl_->cv.wait_for(lock, Bounded(timeout), [&] {
    size_t count = 0;
    for (const auto& r : impl_->requests) {
      if (r.method == method && r.path == path) ++count;
    }
    return count >= n;
  });
}

// Read without mu, because the atomic is updated from the accepting thread.
size_t FakeService::Connections() const { return impl_->connections; }

size_t FakeService::HeldCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->held;
}

bool FakeService::WaitForHeld(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts only the requests waiting now; each one decrements held as it is released.
  return impl_->cv.wait_for(lock, Bounded(timeout), [&] { return impl_->held >= n; });
}

void FakeService::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Moves the generation on rather than clearing held; the waiters decrement held themselves as
  // they leave.
  ++impl_->release_generation;
  impl_->cv.notify_all();
}

}  // namespace kelvrin::testing
