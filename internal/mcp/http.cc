#include "internal/mcp/http.h"

#include <httplib.h>

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/mcp/calls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

using nlohmann::json;

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address " + std::string(addr) + ": missing port in address");
  }
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("address " + std::string(addr) + ": too many colons in address");
  }
  auto port = textfmt::ParseInt(port_text);
  if (!port || *port < 0 || *port > 65535) {
    return Error("address " + std::string(addr) + ": invalid port");
  }
  if (host.empty()) host = "127.0.0.1";
  return ListenAddr{host, static_cast<int>(*port)};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 2;  // "127" and the part after its point
  for (char c : h.substr(4)) {
    if (c == '.') {
      ++parts;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return parts == 4;
}

namespace {

// The library's server with a listener that can be closed at any time, also
// before serving begins (its own stop() does nothing then).
class Listener : public httplib::Server {
 public:
  void CloseListener() {
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

// A thread for every connection instead of the library's fixed pool, which
// a handful of long calls would fill. Past `max` connections, the next ones
// wait for a thread to come free. Threads hold the state, not the queue,
// so that one left behind after shutdown finds it still there.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t max, std::chrono::milliseconds stop_wait)
      : state_(std::make_shared<State>()), stop_wait_(stop_wait) {
    state_->max = max;
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->active >= state_->max) {
      state_->pending.push_back(std::move(fn));
      return;
    }
    ++state_->active;
    lock.unlock();
    std::thread([state = state_, fn = std::move(fn)]() mutable { Work(state, std::move(fn)); }).detach();
  }

  // Waits, within the bound, for the connections being served to end.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->idle.wait_for(lock, stop_wait_, [this] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t max = 0;
    std::size_t active = 0;
    std::deque<std::function<void()>> pending;
  };

  static void Work(const std::shared_ptr<State>& state, std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->pending.empty()) {
        --state->active;
        state->idle.notify_all();
        return;
      }
      fn = std::move(state->pending.front());
      state->pending.pop_front();
    }
  }

  std::shared_ptr<State> state_;
  std::chrono::milliseconds stop_wait_;
};

// The numeric host and the port of a socket address.
std::pair<std::string, int> AddressOf(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {"", -1};
  }
  return {host, std::atoi(port)};
}

// The descriptor of the connection a request came on, found among the
// process's sockets by its two ends; -1 when not found. The connection
// stays open while its request is handled, so the descriptor found is it.
int ConnectionSocket(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      continue;
    }
    if (AddressOf(local, llen).second == req.local_port &&
        AddressOf(peer, plen) == std::make_pair(req.remote_addr, req.remote_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True once the client has closed its end of the connection.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Runs the job on a thread of its own while this one watches the
// connection: a client that disconnects cancels its calls.
std::optional<json> RunWatched(Job& job, int fd) {
  if (fd < 0) return job.Run();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<json> answer;
  std::thread worker([&] {
    auto r = job.Run();
    std::lock_guard<std::mutex> lock(mu);
    answer = std::move(r);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    bool cancelled = false;
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      if (!cancelled && PeerGone(fd)) {
        job.Cancel();
        cancelled = true;
      }
    }
  }
  worker.join();
  return answer;
}

constexpr std::size_t kExpiredKept = 1024;

bool WriteText(httplib::DataSink& sink, std::string_view text) {
  return sink.write(text.data(), text.size());
}

}  // namespace

bool Accepts(std::string_view accept, std::string_view type) {
  std::string_view major = type.substr(0, type.find('/'));
  size_t start = 0;
  while (start <= accept.size()) {
    size_t comma = accept.find(',', start);
    if (comma == std::string::npos) comma = accept.size();
    std::string_view range = TrimSpace(accept.substr(start, comma - start));
    range = TrimSpace(range.substr(0, range.find(';')));
    std::string r = ToLower(range);
    if (r == type || r == "*/*" || r == std::string(major) + "/*") return true;
    start = comma + 1;
  }
  return false;
}

struct HttpTransport::Impl {
  struct Session {
    std::chrono::steady_clock::time_point last_used;
    int streams = 0;  // open event streams
  };

  const Server& server;
  std::string path;
  HttpOptions options;
  Listener http;
  ListenAddr bound;
  int port = -1;
  CallTracker calls;
  std::mutex mu;
  std::condition_variable session_ended;  // event streams wait on it
  std::map<std::string, Session> sessions;
  std::deque<std::string> expired;  // ids that ended by expiry, newest last
  bool stopping = false;

  Impl(const Server& s, std::string p, HttpOptions o)
      : server(s), path(std::move(p)), options(o), calls(o.max_calls) {}

  static std::string NewSessionID() {
    unsigned char bytes[16];
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    return HexEncode(bytes, sizeof bytes);
  }

  bool OriginAllowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string host = origin.substr(scheme + 3);
    if (size_t slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      host = close == std::string::npos ? host : host.substr(1, close - 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
      host.resize(c);
    }
    host = ToLower(host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == ToLower(bound.host);
  }

  static void SendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(EncodeMessage(body), "application/json");
  }
  static void Refuse(httplib::Response& res, int status, std::string_view message) {
    SendJSON(res, status, ErrorResponse(nullptr, kInvalidRequest, message));
  }

  // Ends a session (mu held): its calls are cancelled, its streams close.
  void EndSessionLocked(std::map<std::string, Session>::iterator it, bool by_expiry) {
    calls.CancelSession(it->first);
    if (by_expiry) {
      expired.push_back(it->first);
      if (expired.size() > kExpiredKept) expired.pop_front();
    }
    sessions.erase(it);
    session_ended.notify_all();
  }

  bool BusyLocked(const std::string& id, const Session& s) const {
    return s.streams > 0 || calls.Running(id) > 0;
  }

  // Expires the sessions unused for too long (mu held).
  void SweepLocked() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto next = std::next(it);
      if (now - it->second.last_used > options.session_idle && !BusyLocked(it->first, it->second)) {
        EndSessionLocked(it, true);
      }
      it = next;
    }
  }

  // A new session; empty when the cap is reached and every session is busy.
  std::string OpenSession() {
    std::lock_guard<std::mutex> lock(mu);
    SweepLocked();
    if (sessions.size() >= options.max_sessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (BusyLocked(it->first, it->second)) continue;
        if (oldest == sessions.end() || it->second.last_used < oldest->second.last_used) oldest = it;
      }
      if (oldest == sessions.end()) return "";
      EndSessionLocked(oldest, true);
    }
    std::string id = NewSessionID();
    sessions[id].last_used = std::chrono::steady_clock::now();
    return id;
  }

  // Finds the request's session and marks it used; refuses the request
  // (false) when it names none or one that is not open.
  bool UseSession(const httplib::Request& req, httplib::Response& res, std::string* id) {
    *id = req.get_header_value("Mcp-Session-Id");
    if (id->empty()) {
      Refuse(res, 400, "Bad Request: Mcp-Session-Id header is required");
      return false;
    }
    std::lock_guard<std::mutex> lock(mu);
    SweepLocked();
    auto it = sessions.find(*id);
    if (it == sessions.end()) {
      bool wasExpired = std::find(expired.begin(), expired.end(), *id) != expired.end();
      Refuse(res, 404,
             wasExpired ? "Not Found: session expired; start a new one with initialize"
                        : "Not Found: session not found; start a new one with initialize");
      return false;
    }
    it->second.last_used = std::chrono::steady_clock::now();
    return true;
  }

  void Touch(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) it->second.last_used = std::chrono::steady_clock::now();
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    if (!OriginAllowed(req)) return Refuse(res, 403, "Forbidden: origin not allowed");
    std::string type = ToLower(req.get_header_value("Content-Type"));
    if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
      return Refuse(res, 415, "Unsupported Media Type: Content-Type must be application/json");
    }
    std::string accept = req.get_header_value("Accept");
    if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
      return Refuse(res, 406,
                    "Not Acceptable: Accept must include application/json and text/event-stream");
    }
    auto decoded = DecodeMessage(req.body);
    if (!decoded) return SendJSON(res, 400, ErrorResponse(nullptr, kParseError, "Parse error"));
    if (req.has_header("MCP-Protocol-Version")) {
      std::string v = req.get_header_value("MCP-Protocol-Version");
      bool known = false;
      for (const auto& s : SupportedProtocolVersions()) known = known || s == v;
      if (!known) return Refuse(res, 400, "Bad Request: unsupported protocol version " + v);
    }
    std::string session;
    if (IsInitializeRequest(*decoded)) {
      session = OpenSession();
      if (session.empty()) {
        return Refuse(res, 503, "Service Unavailable: too many sessions in use; try again later");
      }
      res.set_header("Mcp-Session-Id", session);
    } else if (!UseSession(req, res, &session)) {
      return;
    }
    Job job(server, std::move(*decoded), calls, session);
    std::optional<json> answer = job.HasCalls() ? RunWatched(job, ConnectionSocket(req)) : job.Run();
    Touch(session);
    if (!answer) {
      res.status = 202;
      return;
    }
    SendJSON(res, 200, *answer);
  }

  void Get(const httplib::Request& req, httplib::Response& res) {
    if (!OriginAllowed(req)) return Refuse(res, 403, "Forbidden: origin not allowed");
    if (!Accepts(req.get_header_value("Accept"), "text/event-stream")) {
      return Refuse(res, 406, "Not Acceptable: Accept must include text/event-stream");
    }
    std::string id;
    if (!UseSession(req, res, &id)) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return Refuse(res, 404, "Not Found: session ended");
      ++it->second.streams;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    bool first = true;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, first](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            return WriteText(sink, ": stream open\n\n");
          }
          std::unique_lock<std::mutex> lock(mu);
          bool ended = session_ended.wait_for(lock, options.keep_alive,
                                              [&] { return stopping || !sessions.count(id); });
          lock.unlock();
          if (ended) {
            sink.done();
            return true;
          }
          return WriteText(sink, ": keep-alive\n\n");
        },
        [this, id](bool) {
          std::lock_guard<std::mutex> lock(mu);
          auto it = sessions.find(id);
          if (it != sessions.end()) {
            --it->second.streams;
            it->second.last_used = std::chrono::steady_clock::now();
          }
        });
  }

  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (!OriginAllowed(req)) return Refuse(res, 403, "Forbidden: origin not allowed");
    std::string id;
    if (!UseSession(req, res, &id)) return;
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) EndSessionLocked(it, false);
    res.status = 200;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      session_ended.notify_all();
    }
    calls.CancelAll();
    http.CloseListener();
  }
};

HttpTransport::HttpTransport(const Server& server, std::string path, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(path), options)) {
  Impl* impl = impl_.get();
  impl->http.set_payload_max_length(16u << 20);
  impl->http.new_task_queue = [impl] {
    return new ConnectionThreads(impl->options.max_connections, impl->options.stop_wait);
  };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server bind a port that is already in use.
  impl->http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl->http.Post(impl->path, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Post(req, res);
  });
  impl->http.Get(impl->path, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Get(req, res);
  });
  impl->http.Delete(impl->path, [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Delete(req, res);
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, POST, DELETE");
  };
  impl->http.Put(impl->path, notAllowed);
  impl->http.Patch(impl->path, notAllowed);
}

HttpTransport::~HttpTransport() { Stop(); }

Error HttpTransport::Bind(std::string_view addr) {
  auto parsed = ParseListenAddr(addr);
  if (!parsed) return Error("listen tcp " + std::string(addr) + ": " + parsed.error().message());
  impl_->bound = *parsed;
  errno = 0;
  int port = parsed->port == 0 ? impl_->http.bind_to_any_port(parsed->host)
                               : (impl_->http.bind_to_port(parsed->host, parsed->port) ? parsed->port : -1);
  if (port < 0) {
    int e = errno;
    std::string why = e != 0 ? std::strerror(e) : "cannot bind";
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error("listen tcp " + std::string(addr) + ": bind: " + why);
  }
  impl_->port = port;
  return Error();
}

int HttpTransport::port() const { return impl_->port; }

const std::string& HttpTransport::host() const { return impl_->bound.host; }

Error HttpTransport::Serve() {
  bool ok = impl_->http.listen_after_bind();
  // Calls of connections that ended without waiting for them.
  impl_->calls.WaitIdle(impl_->options.stop_wait);
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!ok && !impl_->stopping) return Error("http: serving stopped unexpectedly");
  return Error();
}

void HttpTransport::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace kelvrin::mcp
