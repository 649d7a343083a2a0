#include "internal/mcp/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "internal/base/strings.h"
#include "internal/mcp/calls.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Pending connections the kernel holds for us: a burst of a few hundred
// clients connecting at once waits in it rather than being refused.
constexpr int kBacklog = 1024;
// Largest request header.
constexpr std::uint32_t kHeaderLimit = 64u << 10;
// After a reply that closes the connection, how long unread input is still
// taken (and dropped), so that the client reads the reply before the close.
constexpr auto kLinger = std::chrono::seconds(2);
// Ids of sessions that ended by expiry, kept to tell "expired" from "unknown".
constexpr std::size_t kExpiredKept = 1024;

class Conn;

struct Session {
  Clock::time_point last_used;
  std::deque<std::shared_ptr<Conn>> streams;  // open event streams, oldest first
};

std::string NewSessionID() {
  unsigned char bytes[16];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return HexEncode(bytes, sizeof bytes);
}

Response JSONResponse(bhttp::status status, const json& body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = EncodeMessage(body);
  return res;
}

Response Refusal(bhttp::status status, std::string_view message) {
  return JSONResponse(status, ErrorResponse(nullptr, kInvalidRequest, message));
}

std::string Header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? "" : std::string(it->value());
}

// One chunk of a chunked body.
std::string Chunk(std::string_view text) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return std::string(size) + std::string(text) + "\r\n";
}

// Everything the transport shares. The serving thread alone touches the
// connections, the sessions and the counters; other threads reach them
// only by posting to `io`.
struct Core : std::enable_shared_from_this<Core> {
  Core(const Server& s, std::string p, HttpOptions o)
      : server(s), path(std::move(p)), options(o), calls(o.max_calls), acceptor(io), pause(io), stop_timer(io) {}

  const Server& server;
  const std::string path;
  const HttpOptions options;
  CallTracker calls;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // accepting again after running out of descriptors
  asio::steady_timer stop_timer;
  ListenAddr bound;
  int port = -1;
  std::atomic<bool> stop_requested{false};

  bool stopping = false;
  Clock::time_point stop_deadline;
  std::size_t connections = 0;
  std::size_t streams = 0;
  std::size_t running = 0;  // tool calls whose answer has not come back
  std::list<Conn*> waiting;  // connections waiting for a request, longest first
  std::map<std::string, Session> sessions;
  std::deque<std::string> expired;  // newest last
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void Accept();
  bool CloseLongestWaiting();
  void Shutdown();
  void Quiesced();
  void Handle(const std::shared_ptr<Conn>& conn, Request& req);
  void Post(const std::shared_ptr<Conn>& conn, Request& req);
  void Get(const std::shared_ptr<Conn>& conn, Request& req);
  void Delete(const std::shared_ptr<Conn>& conn, Request& req);
  bool OriginAllowed(const Request& req) const;
  std::string OpenSession();
  std::optional<Response> UseSession(const Request& req, std::string* id);
  void EndSession(std::map<std::string, Session>::iterator it, bool by_expiry);
  void Sweep();
  bool Busy(const std::string& id, const Session& s) const { return !s.streams.empty() || calls.Running(id) > 0; }
  void Touch(const std::string& id);
  void StreamEnded(const std::string& id, const Conn* conn);
};

// One connection, driven by the serving thread: it waits for a request
// (idle, then header and body each within their time), answers it, and
// waits again; while a tool call runs, it watches for the client leaving.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)), tick_(core_->io) {
    ++core_->connections;
  }

  void ReadRequest();
  void Reply(Response res, bool close = false);
  // Runs the job's tool calls on a thread of their own; the answer names the
  // session when the job opened it.
  void RunCall(std::shared_ptr<Job> job, std::string session, bool announce);
  void OpenStream(std::string session);
  // Ends the event stream (its session ended, a newer one replaced it, the
  // transport stops); the connection then waits for its next request.
  void EndStream();
  void Close();

 private:
  void StartWaiting();
  void StopWaiting();
  void ReadHeader();
  void ReadBody();
  void ReadFailed(beast::error_code ec);
  void Linger();
  void DrainSome();
  void WatchPeer();
  enum class Peer { kQuiet, kSent, kGone };
  Peer PeekPeer();
  void CallDone(const std::string& session, std::optional<json> answer);
  void StreamWrite(std::string data);
  void Tick();
  void FinishStream();

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  asio::steady_timer tick_;
  bool closed_ = false;
  bool in_waiting_ = false;
  std::list<Conn*>::iterator waiting_pos_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  // The running call, kept until its answer is written.
  std::shared_ptr<Job> job_;
  bool peer_gone_ = false;
  bool announce_ = false;
  // The event stream.
  std::string stream_session_;
  bool streaming_ = false;
  bool stream_ending_ = false;
  bool writing_ = false;
  std::string out_;
};

void Conn::StartWaiting() {
  if (in_waiting_) return;
  waiting_pos_ = core_->waiting.insert(core_->waiting.end(), this);
  in_waiting_ = true;
}

void Conn::StopWaiting() {
  if (!in_waiting_) return;
  core_->waiting.erase(waiting_pos_);
  in_waiting_ = false;
}

void Conn::ReadRequest() {
  if (closed_) return;
  if (core_->stopping) return Close();
  parser_.emplace();
  parser_->body_limit(core_->options.max_body);
  parser_->header_limit(kHeaderLimit);
  StartWaiting();
  if (buffer_.size() > 0) return ReadHeader();
  buffer_.shrink_to_fit();
  stream_.expires_after(core_->options.idle_time);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->buffer_.commit(n);
    self->ReadHeader();
  });
}

void Conn::ReadHeader() {
  // One deadline for the whole header, however slowly its bytes come.
  stream_.expires_after(core_->options.header_time);
  bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->ReadFailed(ec);
    const Request& req = self->parser_->get();
    self->version_ = req.version();
    if (!self->parser_->is_done() && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      self->stream_.expires_after(self->core_->options.write_time);
      asio::async_write(self->stream_, asio::buffer(kContinue), [self](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    self->ReadBody();
  });
}

void Conn::ReadBody() {
  auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->ReadFailed(ec);
    self->StopWaiting();
    self->stream_.expires_never();
    Request req = self->parser_->release();
    self->parser_.reset();
    self->version_ = req.version();
    self->keep_alive_ = req.keep_alive();
    self->core_->Handle(self, req);
  };
  if (parser_->is_done()) return done({}, 0);
  stream_.expires_after(core_->options.body_time);
  bhttp::async_read(stream_, buffer_, *parser_, std::move(done));
}

void Conn::ReadFailed(beast::error_code ec) {
  // What was read of the request is dropped at once, not after the reply.
  parser_.reset();
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  if (ec == bhttp::error::body_limit) {
    return Reply(Refusal(bhttp::status::payload_too_large, "Payload Too Large: the request body is over " +
                                                               std::to_string(core_->options.max_body) + " bytes"),
                 true);
  }
  if (ec == bhttp::error::header_limit) {
    return Reply(Refusal(bhttp::status::request_header_fields_too_large, "Request Header Fields Too Large"), true);
  }
  // The client left, went quiet or was too slow: nothing to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return Close();
  }
  Reply(Refusal(bhttp::status::bad_request, "Bad Request: malformed HTTP request"), true);
}

void Conn::Reply(Response res, bool close) {
  StopWaiting();
  bool keep = keep_alive_ && !close && !core_->stopping;
  res.version(version_);
  res.keep_alive(keep);
  if (keep) {
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(core_->options.idle_time).count();
    res.set(bhttp::field::keep_alive, "timeout=" + std::to_string(std::max<long long>(idle, 1)));
  }
  res.prepare_payload();
  auto msg = std::make_shared<Response>(std::move(res));
  stream_.expires_after(core_->options.write_time);
  // Header and body leave in one write, and the socket does not wait for an
  // acknowledgement before sending (no Nagle delay).
  bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
    self->job_.reset();  // its answer is out: the call may leave the tracker
    if (self->closed_) return;
    if (ec) return self->Close();
    if (!keep) return self->Linger();
    self->ReadRequest();
  });
}

void Conn::Linger() {
  if (core_->stopping) return Close();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  StartWaiting();  // the first to go when connections run short
  stream_.expires_after(kLinger);
  DrainSome();
}

void Conn::DrainSome() {
  // Only the serving thread reads into it, and what it holds is dropped.
  static char sink[16 << 10];
  stream_.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->DrainSome();
  });
}

Conn::Peer Conn::PeekPeer() {
  char b;
  ssize_t n = ::recv(stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::kSent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::kQuiet;
  return Peer::kGone;
}

// Waits until the connection has something to read: the client closing it
// (which ends the call or the stream) or, rarely, its next request, which
// is then left for after the answer.
void Conn::WatchPeer() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_) return;
    switch (self->PeekPeer()) {
      case Peer::kQuiet:
        return self->WatchPeer();
      case Peer::kSent:
        return;
      case Peer::kGone:
        break;
    }
    self->peer_gone_ = true;
    if (self->job_) {
      self->job_->Cancel();
    } else if (self->streaming_ && !self->writing_) {
      self->Close();
    }
  });
}

void Conn::RunCall(std::shared_ptr<Job> job, std::string session, bool announce) {
  job_ = job;
  announce_ = announce;
  ++core_->running;
  WatchPeer();
  auto work = asio::make_work_guard(core_->io);
  try {
    std::thread([self = shared_from_this(), job = std::move(job), session, work = std::move(work)]() mutable {
      std::optional<json> answer;
      try {
        answer = job->Run();
      } catch (const std::exception& e) {
        answer = ErrorResponse(nullptr, kInternalError, std::string("Internal error: ") + e.what());
      }
      job.reset();
      auto& io = self->core_->io;
      asio::post(io, [self = std::move(self), session = std::move(session), answer = std::move(answer)]() mutable {
        self->CallDone(session, std::move(answer));
      });
    }).detach();
  } catch (const std::system_error&) {
    --core_->running;
    job_.reset();
    Reply(Refusal(bhttp::status::service_unavailable, "Service Unavailable: cannot start the call; try again later"));
  }
}

void Conn::CallDone(const std::string& session, std::optional<json> answer) {
  --core_->running;
  core_->Touch(session);
  if (closed_ || peer_gone_) {
    job_.reset();
    Close();
    return core_->Quiesced();
  }
  beast::error_code ec;
  stream_.socket().cancel(ec);  // the watch on the client
  Response res = answer ? JSONResponse(bhttp::status::ok, *answer) : Response{bhttp::status::accepted, version_};
  if (announce_) res.set("Mcp-Session-Id", session);
  Reply(std::move(res));
  core_->Quiesced();
}

void Conn::OpenStream(std::string session) {
  StopWaiting();
  stream_session_ = std::move(session);
  streaming_ = true;
  WatchPeer();
  StreamWrite(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      Chunk(": stream open\n\n"));
}

void Conn::StreamWrite(std::string data) {
  writing_ = true;
  out_ = std::move(data);
  stream_.expires_after(core_->options.write_time);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec || self->peer_gone_) return self->Close();
    if (self->stream_ending_) return self->FinishStream();
    self->Tick();
  });
}

void Conn::Tick() {
  tick_.expires_after(core_->options.keep_alive);
  tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || !self->streaming_ || self->stream_ending_) return;
    self->StreamWrite(Chunk(": keep-alive\n\n"));
  });
}

void Conn::EndStream() {
  if (!streaming_ || stream_ending_ || closed_) return;
  stream_ending_ = true;
  core_->StreamEnded(stream_session_, this);
  tick_.cancel();
  if (!writing_) FinishStream();
}

void Conn::FinishStream() {
  streaming_ = false;
  stream_ending_ = false;
  beast::error_code ec;
  stream_.socket().cancel(ec);  // the watch on the client
  writing_ = true;
  out_ = "0\r\n\r\n";
  stream_.expires_after(core_->options.write_time);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->Close();
    self->ReadRequest();
  });
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  StopWaiting();
  if (streaming_ && !stream_ending_) core_->StreamEnded(stream_session_, this);
  streaming_ = false;
  tick_.cancel();
  if (job_) job_->Cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  --core_->connections;
  core_->Quiesced();
}

void Core::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: make room, or wait a little before trying again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        if (!CloseLongestWaiting()) {
          pause.expires_after(std::chrono::milliseconds(100));
          pause.async_wait([this](beast::error_code ec) {
            if (!ec && !stopping) Accept();
          });
          return;
        }
      }
      return Accept();
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (connections >= options.max_connections && !CloseLongestWaiting()) {
      socket.close(ignored);  // every connection is busy with a call or a stream
    } else {
      std::make_shared<Conn>(shared_from_this(), std::move(socket))->ReadRequest();
    }
    Accept();
  });
}

bool Core::CloseLongestWaiting() {
  if (waiting.empty()) return false;
  waiting.front()->Close();
  return true;
}

// Stops serving: no new connections, event streams end, connections
// waiting for a request close; connections with a running call close once
// it is answered. Serving ends when none is left, or after the stop wait.
void Core::Shutdown() {
  if (stopping) return;
  stopping = true;
  stop_deadline = Clock::now() + options.stop_wait;
  beast::error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
  std::vector<std::shared_ptr<Conn>> streaming;
  for (auto& [id, s] : sessions) streaming.insert(streaming.end(), s.streams.begin(), s.streams.end());
  for (auto& c : streaming) c->EndStream();
  while (CloseLongestWaiting()) {
  }
  work.reset();
  stop_timer.expires_at(stop_deadline);
  stop_timer.async_wait([this](beast::error_code ec) {
    if (!ec) io.stop();
  });
  Quiesced();
}

void Core::Quiesced() {
  if (stopping && connections == 0 && running == 0) stop_timer.cancel();
}

bool Core::OriginAllowed(const Request& req) const {
  if (req.find(bhttp::field::origin) == req.end()) return true;
  return mcp::OriginAllowed(Header(req, "Origin"), bound.host);
}

// Ends a session: its calls are cancelled, its streams close.
void Core::EndSession(std::map<std::string, Session>::iterator it, bool by_expiry) {
  calls.CancelSession(it->first);
  if (by_expiry) {
    expired.push_back(it->first);
    if (expired.size() > kExpiredKept) expired.pop_front();
  }
  auto streaming = it->second.streams;
  for (auto& c : streaming) c->EndStream();
  sessions.erase(it);
}

// Expires the sessions unused for too long.
void Core::Sweep() {
  auto now = Clock::now();
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto next = std::next(it);
    if (now - it->second.last_used > options.session_idle && !Busy(it->first, it->second)) EndSession(it, true);
    it = next;
  }
}

// A new session; empty when the cap is reached and every session is busy
// or was used too recently to be replaced.
std::string Core::OpenSession() {
  Sweep();
  if (sessions.size() >= options.max_sessions) {
    auto now = Clock::now();
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (Busy(it->first, it->second) || now - it->second.last_used < options.session_kept) continue;
      if (oldest == sessions.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == sessions.end()) return "";
    EndSession(oldest, true);
  }
  std::string id = NewSessionID();
  sessions[id].last_used = Clock::now();
  return id;
}

// Finds the request's session and marks it used, or gives the refusal when
// it names none or one that is not open.
std::optional<Response> Core::UseSession(const Request& req, std::string* id) {
  *id = Header(req, "Mcp-Session-Id");
  if (id->empty()) return Refusal(bhttp::status::bad_request, "Bad Request: Mcp-Session-Id header is required");
  Sweep();
  auto it = sessions.find(*id);
  if (it == sessions.end()) {
    bool was_expired = std::find(expired.begin(), expired.end(), *id) != expired.end();
    return Refusal(bhttp::status::not_found,
                   was_expired ? "Not Found: session expired; start a new one with initialize"
                               : "Not Found: session not found; start a new one with initialize");
  }
  it->second.last_used = Clock::now();
  return std::nullopt;
}

void Core::Touch(const std::string& id) {
  auto it = sessions.find(id);
  if (it != sessions.end()) it->second.last_used = Clock::now();
}

void Core::StreamEnded(const std::string& id, const Conn* conn) {
  --streams;
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  auto& list = it->second.streams;
  list.erase(std::remove_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; }), list.end());
  it->second.last_used = Clock::now();
}

void Core::Handle(const std::shared_ptr<Conn>& conn, Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  if (target != path) return conn->Reply(Refusal(bhttp::status::not_found, "Not Found"));
  try {
    switch (req.method()) {
      case bhttp::verb::post:
        return Post(conn, req);
      case bhttp::verb::get:
        return Get(conn, req);
      case bhttp::verb::delete_:
        return Delete(conn, req);
      default: {
        Response res = Refusal(bhttp::status::method_not_allowed, "Method Not Allowed");
        res.set(bhttp::field::allow, "GET, POST, DELETE");
        return conn->Reply(std::move(res));
      }
    }
  } catch (const std::exception& e) {
    conn->Reply(JSONResponse(bhttp::status::internal_server_error,
                             ErrorResponse(nullptr, kInternalError, std::string("Internal error: ") + e.what())),
                true);
  }
}

void Core::Post(const std::shared_ptr<Conn>& conn, Request& req) {
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  std::string type = ToLower(Header(req, "Content-Type"));
  if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
    return conn->Reply(Refusal(bhttp::status::unsupported_media_type,
                               "Unsupported Media Type: Content-Type must be application/json"));
  }
  std::string accept = Header(req, "Accept");
  if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
    return conn->Reply(Refusal(bhttp::status::not_acceptable,
                               "Not Acceptable: Accept must include application/json and text/event-stream"));
  }
  auto decoded = DecodeMessage(req.body());
  if (!decoded) return conn->Reply(JSONResponse(bhttp::status::bad_request, ErrorResponse(nullptr, kParseError, "Parse error")));
  if (req.find("MCP-Protocol-Version") != req.end()) {
    std::string v = Header(req, "MCP-Protocol-Version");
    bool known = false;
    for (const auto& s : SupportedProtocolVersions()) known = known || s == v;
    if (!known) return conn->Reply(Refusal(bhttp::status::bad_request, "Bad Request: unsupported protocol version " + v));
  }
  std::string session;
  const bool initialize = IsInitializeRequest(*decoded);
  if (initialize) {
    session = OpenSession();
    if (session.empty()) {
      return conn->Reply(Refusal(bhttp::status::service_unavailable,
                                 "Service Unavailable: too many sessions in use; try again later"));
    }
  } else if (auto refused = UseSession(req, &session)) {
    return conn->Reply(std::move(*refused));
  }
  auto job = std::make_shared<Job>(server, std::move(*decoded), calls, session);
  if (job->HasCalls()) return conn->RunCall(std::move(job), session, initialize);
  std::optional<json> answer = job->Run();
  job.reset();
  Touch(session);
  Response res = answer ? JSONResponse(bhttp::status::ok, *answer) : Response{bhttp::status::accepted, 11};
  if (initialize) res.set("Mcp-Session-Id", session);
  conn->Reply(std::move(res));
}

void Core::Get(const std::shared_ptr<Conn>& conn, Request& req) {
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  if (!Accepts(Header(req, "Accept"), "text/event-stream")) {
    return conn->Reply(
        Refusal(bhttp::status::not_acceptable, "Not Acceptable: Accept must include text/event-stream"));
  }
  std::string id;
  if (auto refused = UseSession(req, &id)) return conn->Reply(std::move(*refused));
  Session& s = sessions[id];
  // A new stream of the session ends its oldest one past the bound.
  for (std::size_t n = s.streams.size(); n > 0 && s.streams.size() >= std::max<std::size_t>(options.max_session_streams, 1); --n) {
    s.streams.front()->EndStream();
  }
  if (streams >= options.max_streams) {
    return conn->Reply(Refusal(bhttp::status::service_unavailable,
                               "Service Unavailable: too many event streams open; try again later"));
  }
  s.streams.push_back(conn);
  ++streams;
  conn->OpenStream(id);
}

void Core::Delete(const std::shared_ptr<Conn>& conn, Request& req) {
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  std::string id;
  if (auto refused = UseSession(req, &id)) return conn->Reply(std::move(*refused));
  auto it = sessions.find(id);
  if (it != sessions.end()) EndSession(it, false);
  conn->Reply(Response{bhttp::status::ok, 11});
}

}  // namespace

struct HttpTransport::Impl {
  std::shared_ptr<Core> core;
};

HttpTransport::HttpTransport(const Server& server, std::string path, HttpOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(server, std::move(path), options)})) {}

HttpTransport::~HttpTransport() { Stop(); }

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Error HttpTransport::Bind(std::string_view addr) {
  auto parsed = ParseListenAddr(addr);
  if (!parsed) return Error("listen tcp " + std::string(addr) + ": " + parsed.error().message());
  Core& core = *impl_->core;
  core.bound = *parsed;
  beast::error_code ec;
  tcp::resolver resolver(core.io);
  auto endpoints = resolver.resolve(parsed->host, std::to_string(parsed->port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error("listen tcp " + std::string(addr) + ": lookup " + parsed->host + ": " + LowerFirst(ec.message()));
  std::string why = "cannot bind";
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = core.acceptor;
    beast::error_code e;
    a.close(e);
    a.open(entry.endpoint().protocol(), e);
    // SO_REUSEADDR only (no SO_REUSEPORT, which would let a second server
    // bind a port that is already in use).
    if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) a.bind(entry.endpoint(), e);
    if (!e) a.listen(kBacklog, e);
    if (!e) {
      core.port = a.local_endpoint(e).port();
      if (!e) return Error();
    }
    why = e.category() == asio::error::get_system_category() ? std::strerror(e.value()) : e.message();
    a.close(e);
  }
  return Error("listen tcp " + std::string(addr) + ": bind: " + LowerFirst(why));
}

int HttpTransport::port() const { return impl_->core->port; }

const std::string& HttpTransport::host() const { return impl_->core->bound.host; }

Error HttpTransport::Serve() {
  std::shared_ptr<Core> core = impl_->core;
  core->work.emplace(core->io.get_executor());
  if (!core->acceptor.is_open()) {
    if (core->stop_requested) return Error();
    return Error("http: serving stopped unexpectedly");
  }
  core->Accept();
  for (;;) {
    try {
      core->io.run();
      break;
    } catch (const std::exception&) {
      // A handler that failed took its connection with it; serve on.
    }
  }
  if (!core->stopping) return Error("http: serving stopped unexpectedly");
  // Calls of connections that ended without waiting for them.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(core->stop_deadline - Clock::now());
  core->calls.WaitIdle(std::max(left, std::chrono::milliseconds(0)));
  return Error();
}

void HttpTransport::Stop() {
  if (!impl_) return;
  Core* core = impl_->core.get();
  core->stop_requested = true;
  core->calls.CancelAll();
  asio::post(core->io, [core] { core->Shutdown(); });
}

}  // namespace kelvrin::mcp
