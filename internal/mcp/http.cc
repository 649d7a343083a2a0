// The core of the HTTP transport: accepting connections, routing requests,
// the sessions and stopping. The connection itself is in http_conn.cc.
#include "internal/mcp/http.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/jsontext/json.h"
#include "internal/mcp/http_conn.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;
using namespace http_internal;

namespace {

using nlohmann::json;

// Pending connections the kernel holds for us: a burst of a few hundred
// clients connecting at once waits in it rather than being refused.
constexpr int kBacklog = 1024;
// Bodies up to this size are decoded on the serving thread; larger ones on
// a thread of their own.
constexpr std::size_t kInlineBody = 64u << 10;

// Returns the first field of that name, or an empty string when there is none, so an absent header
// and an empty one look the same here; callers that must tell them apart look the field up first,
// as Post does for MCP-Protocol-Version and OriginAllowed does for Origin.
std::string Header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? "" : std::string(it->value());
}

// Turns a refusal from the header checks into the JSON-RPC error response, with the HTTP status it
// names.
Response Refused(const HttpRefusal& r) { return Refusal(static_cast<bhttp::status>(r.status), r.message); }

}  // namespace

namespace http_internal {

// The 11 is HTTP/1.1; the body is the encoded JSON message.
Response JSONResponse(bhttp::status status, const json& body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = EncodeMessage(body);
  return res;
}

// Every refusal carries a null id and kInvalidRequest, since it answers the HTTP request and not a
// particular JSON-RPC call.
Response Refusal(bhttp::status status, std::string_view message) {
  return JSONResponse(status, ErrorResponse(nullptr, kInvalidRequest, message));
}

// On a decode failure the result holds only a refusal: 413 when the text was too large, 400
// otherwise, with whatever id the decoder could still recover. A message over kSmallDecodedBytes
// must reserve its decoded size in `held`; when the budget is full it becomes a 503 carrying the
// request's id, and its tree is handed to FreeElsewhere and replaced by null. `owner` is kept
// alive with the result.
DecodedBody DecodeBody(std::string_view body, ByteBudget& held, std::shared_ptr<const void> owner) {
  DecodedBody d;
  d.owner = std::move(owner);
  json refused_id;
  auto decoded = DecodeMessage(body, &d.bytes, &refused_id);
  if (!decoded) {
    const bool too_large = decoded.error().Is(jsontext::ErrTooLarge());
    d.refusal = JSONResponse(too_large ? bhttp::status::payload_too_large : bhttp::status::bad_request,
                             DecodeFailure(decoded.error(), refused_id));
    return d;
  }
  d.message = std::move(*decoded);
  d.hold = ByteBudget::Hold(&held);
  if (d.bytes > kSmallDecodedBytes && !d.hold.Resize(d.bytes)) {
    json id = RequestID(d.message).value_or(json());
    d.refusal = JSONResponse(bhttp::status::service_unavailable,
                             ErrorResponse(id, kInternalError,
                                           "server busy: too many large messages in progress; try again later"));
    FreeElsewhere(std::move(d.message), d.bytes);
    d.message = json();
  }
  return d;
}

// The hold is moved into a shared_ptr so the callback can be copied; the budget bytes and the
// owner stay with that callback until FreeElsewhere runs or drops it.
void FreeDecoded(DecodedBody decoded) {
  auto hold = std::make_shared<ByteBudget::Hold>(std::move(decoded.hold));
  FreeElsewhere(std::move(decoded.message), decoded.bytes, [hold, owner = decoded.owner]() mutable { hold.reset(); });
}

// The gate allows a quarter of the hardware threads, but at least 2; with 16 threads it is 4, and
// when the count is unknown (0) it is 2. The session table asks Holds whether a session still has
// a call or stream, and reports ended sessions to SessionEnded.
Core::Core(const Server& s, std::string p, HttpOptions o)
    : server(s),
      path(std::move(p)),
      options(o),
      calls(o.max_calls, o.max_session_calls, o.reserved_calls, o.on_idle, o.on_busy),
      bodies(o.max_bodies_held),
      decoded(o.max_decoded_held),
      replies(o.max_replies_queued),
      acceptor(io),
      pause(io),
      stop_timer(io),
      sessions(SessionTable::Limits{o.max_sessions, o.session_idle}, o.clock,
               [this](const std::string& id) { return Holds(id); },
               [this](const std::string& id) { SessionEnded(id); }),
      gate(std::max(2u, std::thread::hardware_concurrency() / 4)) {}

// Each accepted socket re-arms the accept, so one accept is always pending until the acceptor
// closes.
void Core::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    // Running out of descriptors or memory first closes the longest-waiting idle connection and
    // retries at once; only when none waits is there a 100 ms pause. Any other error retries
    // immediately.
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
    // Failing to set TCP_NODELAY is not a reason to drop the connection.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At the connection bound a waiting connection is closed to make room; if none waits, the new
    // socket is closed instead.
    if (connections >= options.max_connections && !CloseLongestWaiting()) {
      socket.close(ignored);  // every connection is busy with a call or a stream
    } else {
      std::make_shared<Conn>(shared_from_this(), std::move(socket))->ReadRequest();
    }
    Accept();
  });
}

// The front of `waiting` is the longest-waiting connection. Shutdown loops on this until it
// returns false, so each Close must take the connection out of `waiting`.
bool Core::CloseLongestWaiting() {
  if (waiting.empty()) return false;
  waiting.front()->Close();
  return true;
}

// Stops serving: no new connections, event streams end, connections
// waiting for a request close; connections with running work close once it
// is answered. Serving ends when none is left, or after the stop wait.
void Core::Shutdown() {
  // A second call does nothing.
  if (stopping) return;
  stopping = true;
  stop_deadline = Clock::now() + options.stop_wait;
  beast::error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
  // The streams are copied out first, because ending a stream can reach StreamEnded, which edits
  // session_streams while it is being walked.
  std::vector<std::shared_ptr<Conn>> streaming;
  for (auto& [id, list] : session_streams) streaming.insert(streaming.end(), list.begin(), list.end());
  for (auto& c : streaming) c->EndStream();
  while (CloseLongestWaiting()) {
  }
  // Without the work guard, io.run returns once no handlers are left.
  work.reset();
  // If connections are still there at the deadline, the timer stops io outright. Quiesced cancels
  // it earlier, and a cancelled wait sees an error, so io is not stopped.
  stop_timer.expires_at(stop_deadline);
  stop_timer.async_wait([this](beast::error_code ec) {
    if (!ec) io.stop();
  });
  // Cancels the timer at once when nothing is left to finish.
  Quiesced();
}

// Called whenever a connection or running job goes away; it only acts after Shutdown.
void Core::Quiesced() {
  if (stopping && connections == 0 && running == 0) stop_timer.cancel();
}

bool Core::OriginAllowed(const Request& req) const {
  // A request without an Origin header (not from a browser) is allowed. Presence is tested with
  // find, because Header returns "" for a missing field.
  if (req.find(bhttp::field::origin) == req.end()) return true;
  return mcp::OriginAllowed(Header(req, "Origin"), bound.host);
}

SessionTable::Holds Core::Holds(const std::string& id) const {
  // A running call counts before a stream, so a session with both reports kCall.
  if (calls.Running(id) > 0) return SessionTable::Holds::kCall;
  auto it = session_streams.find(id);
  return it != session_streams.end() && !it->second.empty() ? SessionTable::Holds::kStream
                                                            : SessionTable::Holds::kNothing;
}

// A session ended: its calls are cancelled, its streams close.
void Core::SessionEnded(const std::string& id) {
  calls.CancelSession(id);
  auto it = session_streams.find(id);
  if (it == session_streams.end()) return;
  // Copied, since ending a stream can edit this same list.
  auto streaming = it->second;
  for (auto& c : streaming) c->EndStream();
  session_streams.erase(id);
}

void Core::StreamEnded(const std::string& id, const Conn* conn) {
  auto it = session_streams.find(id);
  if (it == session_streams.end()) return;
  auto& list = it->second;
  // Removes the connection by pointer identity. An emptied list is erased so Holds reports
  // kNothing, and Touch restarts the session's idle time.
  list.erase(std::remove_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; }), list.end());
  if (list.empty()) session_streams.erase(it);
  sessions.Touch(id);
}

std::optional<Response> Core::UseSession(const std::string& id) {
  // An empty id is a 400. Expired and unknown sessions are both 404 but get different messages, so
  // a client knows to start again with initialize.
  if (id.empty()) return Refusal(bhttp::status::bad_request, "Bad Request: Mcp-Session-Id header is required");
  switch (sessions.Use(id)) {
    case SessionTable::Found::kOpen:
      return std::nullopt;
    case SessionTable::Found::kExpired:
      return Refusal(bhttp::status::not_found, "Not Found: session expired; start a new one with initialize");
    case SessionTable::Found::kUnknown:
      break;
  }
  return Refusal(bhttp::status::not_found, "Not Found: session not found; start a new one with initialize");
}

// A FIFO ticket gate. Each caller takes a ticket and enters only when its ticket is next and a
// slot is free. With 2 free slots and tickets 0, 1 and 2, ticket 0 enters and notifies, ticket 1
// enters, and ticket 2 waits for a release.
std::shared_ptr<void> Core::Gate::Enter(const CallTracker& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return (ticket == next_served_ && free_ > 0) || stop.Stopping(); });
  // Stopping: the work ends at once anyway, and no later ticket waits on
  // this one.
  if (ticket != next_served_ || free_ == 0) return nullptr;
  --free_;
  ++next_served_;
  // The next ticket may find a slot free too.
  cv_.notify_all();
  // The pointer owns no object; its deleter returns the slot when the last copy is gone.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
    cv_.notify_all();
  });
}

void Core::Gate::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

std::size_t Core::Gate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts tickets issued and not yet served, including those that left on stop.
  return static_cast<std::size_t>(next_ticket_ - next_served_);
}

Answer Core::MakeAnswer(std::optional<std::string> response, const json& id, ByteBudget::Hold hold) {
  Answer a;
  // No response (a notification) leaves the default Answer.
  if (!response) return a;
  a.status = 200;
  a.body = std::move(*response);
  // A body over max_reply is replaced by an error about its size.
  if (a.body.size() > options.max_reply) {
    a.body = EncodeMessage(ErrorResponse(id, kInternalError,
                                         "reply too large: the answer is over " + std::to_string(options.max_reply) +
                                             " bytes"));
  } else if (a.body.size() > kFreeBytes) {
    // Bytes the job already holds for it count, and are made exact.
    ByteBudget::Hold mine = std::move(hold);
    // A body over kFreeBytes needs reply budget. It uses the job's own hold when it has one,
    // otherwise a new hold on `replies`. Set then makes the hold exact: a 10000-byte hold for a
    // 6000-byte body keeps 6000. If the budget cannot grow, the body becomes a short busy error.
    if (mine.size() == 0) mine = ByteBudget::Hold(&replies);
    if (mine.size() >= a.body.size() || mine.Resize(a.body.size())) {
      mine.Set(a.body.size());
      a.hold = std::move(mine);
      return a;
    }
    a.body = EncodeMessage(
        ErrorResponse(id, kInternalError, "server busy: too many reply bytes waiting to be read; try again later"));
  }
  return a;
}

void Core::Handle(const std::shared_ptr<Conn>& conn, Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  // The query is ignored, so "/mcp?x=1" matches "/mcp".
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
    // An exception from a handler answers 500 with the exception's text.
    conn->Reply(JSONResponse(bhttp::status::internal_server_error,
                             ErrorResponse(nullptr, kInternalError, std::string("Internal error: ") + e.what())),
                true);
  }
}

void Core::Post(const std::shared_ptr<Conn>& conn, Request& req) {
  // The checks run in order: origin, then the headers, then (in PostMessage) the session.
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  std::optional<std::string> version;
  if (req.find("MCP-Protocol-Version") != req.end()) version = Header(req, "MCP-Protocol-Version");
  if (auto refused = CheckPost(Header(req, "Content-Type"), Header(req, "Accept"), version ? &*version : nullptr)) {
    return conn->Reply(Refused(*refused));
  }
  std::string session = Header(req, "Mcp-Session-Id");
  // Batches belong to the revisions before 2025-06-18; a client that names
  // no revision speaks the oldest one this transport knows, which has them.
  const Batches batches = BatchesFor(version.value_or(""));
  // A body of up to 64 KiB is decoded on the serving thread, in the budget `decoded`.
  if (req.body().size() <= kInlineBody) return PostMessage(conn, DecodeBody(req.body(), decoded, shared_from_this()), session, batches);
  // A large body is decoded off the serving thread.
  auto body = std::make_shared<std::string>(std::move(req.body()));
  // Weak pointers let the offloaded work find that the core or the connection has gone and stop.
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Conn> weak_conn = conn;
  conn->Offload([body, weak, weak_conn, session, batches] {
    std::shared_ptr<void> slot;
    auto core = weak.lock();
    if (!core) return std::function<void()>([] {});
    // The gate bounds how many large bodies are decoded at once. The slot is held until this
    // function returns, and the offload drops its own reference to the core after decoding.
    slot = core->gate.Enter(core->calls);
    auto decoded = std::make_shared<DecodedBody>(DecodeBody(*body, core->decoded, core));
    body->clear();
    body->shrink_to_fit();
    core.reset();
    // When the message goes unused (the connection closed meanwhile), its
    // tree is freed off the serving thread.
    std::shared_ptr<DecodedBody> kept(decoded.get(), [decoded](DecodedBody*) mutable {
      if (!decoded->message.is_null()) FreeDecoded(std::move(*decoded));
    });
    // The continuation goes on with PostMessage only while both the core and the connection still
    // exist.
    return std::function<void()>([kept, weak, weak_conn, session, batches] {
      auto core = weak.lock();
      auto conn = weak_conn.lock();
      if (core && conn) core->PostMessage(conn, std::move(*kept), session, batches);
    });
  });
}

void Core::PostMessage(const std::shared_ptr<Conn>& conn, DecodedBody decoded, const std::string& session_id,
                       Batches batches) {
  // Decode refusals are sent as they are, before any session check.
  if (decoded.refusal) return conn->Reply(std::move(*decoded.refusal));
  std::string session;
  // initialize always opens a new session, whatever Mcp-Session-Id says; every other message needs
  // an open session.
  const bool initialize = IsInitializeRequest(decoded.message);
  std::optional<Response> refused;
  if (initialize) {
    session = sessions.Open();
  } else {
    refused = UseSession(session_id);
    session = session_id;
  }
  if (refused) {
    // The refused message's tree is freed off the serving thread.
    FreeDecoded(std::move(decoded));
    return conn->Reply(std::move(*refused));
  }
  JobLimits limits{options.max_batch, options.max_reply, batches, &replies, true};
  auto job = std::make_shared<Job>(server, std::move(decoded.message), calls, session, limits);
  // Tool calls, batches and large messages run (and are freed) off the
  // serving thread; a single quick message is answered at once.
  if (job->HasCalls() || job->IsBatch() || decoded.bytes > kSmallDecodedBytes) {
    return conn->RunJob(std::move(job), session, initialize, std::move(decoded.hold));
  }
  // The quick path runs the job inline, takes its reply hold, and touches the session after the
  // job has run. The session id is sent back only for initialize.
  std::optional<json> response = job->Run();
  Answer answer = MakeAnswer(response ? std::optional<std::string>(EncodeMessage(*response)) : std::nullopt,
                             job->RequestId(), job->TakeReplyHold());
  job.reset();
  sessions.Touch(session);
  conn->ReplyAnswer(std::move(answer), initialize ? session : "");
}

void Core::Get(const std::shared_ptr<Conn>& conn, Request& req) {
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  if (auto refused = CheckGet(Header(req, "Accept"))) return conn->Reply(Refused(*refused));
  std::string id = Header(req, "Mcp-Session-Id");
  if (auto refused = UseSession(id)) return conn->Reply(std::move(*refused));
  // A new stream of the session ends its oldest one past the bound.
  const std::size_t per_session = std::max<std::size_t>(options.max_session_streams, 1);
  for (;;) {
    auto it = session_streams.find(id);
    if (it == session_streams.end() || it->second.size() < per_session) break;
    std::shared_ptr<Conn> oldest = it->second.front();
    oldest->EndStream();
    it = session_streams.find(id);
    if (it != session_streams.end() && !it->second.empty() && it->second.front() == oldest) break;
  }
  // The server-wide stream bound is checked after the per-session one.
  if (streams >= options.max_streams) {
    return conn->Reply(Refusal(bhttp::status::service_unavailable,
                               "Service Unavailable: too many event streams open; try again later"));
  }
  session_streams[id].push_back(conn);
  conn->OpenStream(id);
}

void Core::Delete(const std::shared_ptr<Conn>& conn, Request& req) {
  if (!OriginAllowed(req)) return conn->Reply(Refusal(bhttp::status::forbidden, "Forbidden: origin not allowed"));
  std::string id = Header(req, "Mcp-Session-Id");
  if (auto refused = UseSession(id)) return conn->Reply(std::move(*refused));
  // After the session is ended the reply is an empty 200.
  sessions.End(id);
  conn->Reply(Response{bhttp::status::ok, 11});
}

}  // namespace http_internal

// The core is shared, since connections and offloaded work hold references to it.
struct HttpTransport::Impl {
  std::shared_ptr<Core> core;
};

HttpTransport::HttpTransport(const Server& server, std::string path, HttpOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(server, std::move(path), options)})) {}

// Destroying the transport stops it.
HttpTransport::~HttpTransport() { Stop(); }

namespace {

// Lowercases the first letter of an error text, as in "Address already in use" becoming "address
// already in use", to fit after "listen tcp ...:".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// Each resolved endpoint is tried in turn, and the first that opens, binds and listens is kept.
// The port and address come from the bound socket, so port 0 reports the port the kernel chose,
// and IPv6 is bracketed, as in "[::1]:8080". On failure the message carries the last endpoint's
// reason.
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
      const tcp::endpoint local = a.local_endpoint(e);
      if (!e) {
        core.port = local.port();
        const std::string host = local.address().to_string();
        core.address = (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(core.port);
        return Error();
      }
    }
    // For system errors the C library's text is used.
    why = e.category() == asio::error::get_system_category() ? std::strerror(e.value()) : e.message();
    a.close(e);
  }
  return Error("listen tcp " + std::string(addr) + ": bind: " + LowerFirst(why));
}

int HttpTransport::port() const { return impl_->core->port; }

const std::string& HttpTransport::host() const { return impl_->core->bound.host; }

const std::string& HttpTransport::address() const { return impl_->core->address; }

// Without an open acceptor, a Stop that came first ends serving quietly; otherwise it is an error.
Error HttpTransport::Serve() {
  std::shared_ptr<Core> core = impl_->core;
  core->work.emplace(core->io.get_executor());
  if (!core->acceptor.is_open()) {
    if (core->stop_requested) return Error();
    return Error("http: serving stopped unexpectedly");
  }
  core->Accept();
  // io.run throws what a handler threw, and the loop runs it again.
  for (;;) {
    try {
      core->io.run();
      break;
    } catch (const std::exception&) {
      // A handler that failed took its connection with it; serve on.
    }
  }
  // io returned without Shutdown having run, which only io.stop can cause.
  if (!core->stopping) return Error("http: serving stopped unexpectedly");
  // Calls of connections that ended without waiting for them.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(core->stop_deadline - Clock::now());
  // Waits for leftover calls only until the stop deadline, and not at all if it has passed.
  core->calls.WaitIdle(std::max(left, std::chrono::milliseconds(0)));
  return Error();
}

void HttpTransport::Stop() {
  // A transport that has been moved from has no impl.
  if (!impl_) return;
  Core* core = impl_->core.get();
  core->stop_requested = true;
  // Callable from any thread: it cancels calls and wakes gate waiters at once, then runs Shutdown
  // on the io thread.
  core->calls.CancelAll();
  core->gate.Wake();
  asio::post(core->io, [core] { core->Shutdown(); });
}

}  // namespace kelvrin::mcp
