// The connection of the HTTP transport.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "internal/mcp/http_conn.h"

#include "internal/base/kept_threads.h"

namespace kelvrin::mcp::http_internal {

namespace {

using nlohmann::json;

// After a reply that closes the connection, how long unread input is still
// taken (and dropped), so that the client reads the reply before the close.
constexpr auto kLinger = std::chrono::seconds(2);

// One chunk of a chunked body.
std::string Chunk(std::string_view text) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return std::string(size) + std::string(text) + "\r\n";
}

}  // namespace

Conn::Conn(std::shared_ptr<Core> core, tcp::socket socket)
    : core_(std::move(core)),
      stream_(std::move(socket)),
      buffer_(ReadBufferBytes(core_->options)),
      tick_(core_->io),
      connection_(core_->connections),
      body_hold_(&core_->bodies),
      reply_hold_(&core_->replies) {}

Conn::~Conn() = default;

void Conn::StartWaiting() {
  if (!waiting_.held()) waiting_ = Waiting(core_->waiting, this);
}

void Conn::ReadRequest() {
  if (state_ == State::kClosed) return;
  if (core_->stopping || peer_ != Peer::kHere || dropped_ahead_) return Close();
  state_ = State::kReading;
  body_hold_.Set(0);
  parser_.emplace(core_->options.max_header_fields);
  // A request that came whole (the usual small one) is parsed in one go.
  parser_->eager(true);
  parser_->body_limit(core_->options.max_body);
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  request_bytes_ = 0;
  header_seen_ = false;
  StartWaiting();
  if (buffer_.size() > 0) {
    stream_.expires_after(core_->options.header_time);
    return ReadMore();
  }
  buffer_.shrink_to_fit();
  stream_.expires_after(core_->options.idle_time);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    self->buffer_.commit(n);
    // One deadline for the whole header, however slowly its bytes come.
    self->stream_.expires_after(self->core_->options.header_time);
    self->ReadMore();
  });
}

// Reads the request on, counting every byte of it (framing too) and the
// body bytes it makes the server hold.
void Conn::ReadMore() {
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->state_ == State::kClosed) return;
    self->request_bytes_ += n;
    if (ec) return self->ReadFailed(ec);
    if (self->request_bytes_ > MaxRequestBytes(self->core_->options)) return self->ReadFailed(bhttp::error::body_limit);
    std::size_t held = self->parser_->get().body().capacity();
    if (!self->body_hold_.Resize(held > kFreeBytes ? held - kFreeBytes : 0)) {
      self->parser_.reset();
      return self->Reply(Refusal(bhttp::status::service_unavailable,
                                 "Service Unavailable: too many request bodies in progress; try again later"),
                         true);
    }
    if (self->parser_->is_done()) return self->Dispatch();
    if (self->parser_->is_header_done() && !self->header_seen_) return self->HeaderDone();
    self->ReadMore();
  });
}

void Conn::HeaderDone() {
  header_seen_ = true;
  const Request& req = parser_->get();
  version_ = req.version();
  stream_.expires_after(core_->options.body_time);
  if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state_ == State::kClosed) return;
      if (ec) return self->Close();
      self->ReadMore();
    });
    return;
  }
  ReadMore();
}

void Conn::Dispatch() {
  waiting_ = Waiting();
  stream_.expires_never();
  Request req = parser_->release();
  parser_.reset();
  version_ = req.version();
  keep_alive_ = req.keep_alive();
  state_ = State::kHandling;
  core_->Handle(shared_from_this(), req);
}

void Conn::ReadFailed(beast::error_code ec) {
  // What was read of the request is dropped at once, not after the reply.
  bool header_done = parser_ && parser_->is_header_done();
  parser_.reset();
  body_hold_.Set(0);
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  if (ec == bhttp::error::body_limit || (ec == bhttp::error::buffer_overflow && header_done)) {
    return Reply(Refusal(bhttp::status::payload_too_large, "Payload Too Large: the request body is over " +
                                                               std::to_string(core_->options.max_body) + " bytes"),
                 true);
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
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
  waiting_ = Waiting();
  state_ = State::kWriting;
  bool keep = keep_alive_ && !close && !core_->stopping && peer_ == Peer::kHere && !dropped_ahead_;
  res.version(version_);
  res.keep_alive(keep);
  if (keep) {
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(core_->options.idle_time).count();
    res.set(bhttp::field::keep_alive, "timeout=" + std::to_string(std::max<long long>(idle, 1)));
  }
  res.prepare_payload();
  auto msg = std::make_shared<Response>(std::move(res));
  // The whole reply must be taken within the write time.
  stream_.expires_after(core_->options.write_time);
  // Header and body leave in one write, and the socket does not wait for an
  // acknowledgement before sending (no Nagle delay).
  bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
    self->reply_hold_.Set(0);
    self->body_hold_.Set(0);
    self->job_.reset();  // its answer is out: the call may leave the tracker
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    if (!keep) return self->Linger();
    self->ReadRequest();
  });
}

void Conn::ReplyAnswer(Answer answer, const std::string& announce_session) {
  Response res{static_cast<bhttp::status>(answer.status), version_};
  if (answer.status != 202) {
    res.set(bhttp::field::content_type, "application/json");
    res.body() = std::move(answer.body);
  }
  if (!announce_session.empty()) res.set("Mcp-Session-Id", announce_session);
  reply_hold_ = std::move(answer.hold);
  Reply(std::move(res));
}

void Conn::Linger() {
  if (core_->stopping) return Close();
  state_ = State::kLingering;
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
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    self->DrainSome();
  });
}

// What the socket shows, read or not: data the client sent ahead is
// never in the way of its close or reset behind it.
Conn::Peek Conn::PeekPeer() {
  const int fd = stream_.socket().native_handle();
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return Peek::kQuiet;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Peek::kGone;
  if (p.revents & POLLRDHUP) {
    // The end of input (unread data may come before it); a reset after it
    // shows only in the state (the socket is closed, no longer waiting
    // for our close).
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) return Peek::kGone;
    return Peek::kEof;
  }
  return p.revents & POLLIN ? Peek::kSent : Peek::kQuiet;
}

// Takes what the client sent ahead (its next request) into the read
// buffer, as far as the buffer goes; true when it took anything.
bool Conn::TakePending() {
  bool took = false;
  for (;;) {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return took;
    auto space = buffer_.prepare(std::min<std::size_t>(room, 16u << 10));
    ssize_t n = ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n <= 0) return took;
    buffer_.commit(static_cast<std::size_t>(n));
    took = true;
  }
}

// With the read buffer full, drops what the client sends ahead, so that
// its close or reset behind it reaches the socket (the kernel holds it
// back while the data before it is unread); the connection then closes
// after the answer. True when it dropped anything.
bool Conn::DropPending() {
  if (buffer_.size() < buffer_.max_size()) return false;
  static char sink[16 << 10];  // only the serving thread writes it, and nothing reads it
  bool dropped = false;
  while (::recv(stream_.socket().native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) dropped = true;
  dropped_ahead_ = dropped_ahead_ || dropped;
  return dropped;
}

// Watches the client while work of its request runs or its event stream
// is open. A client that closes its end of a call's connection may only
// have half-closed it and still wait for the answer: it is sent an interim
// 102 response, which a client that is gone answers with a reset.
void Conn::WatchPeer() {
  // Edge-triggered: after the end of input, the wait wakes again only
  // for something new, such as the reset.
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ == State::kClosed || self->peer_ == Peer::kGone) return;
    self->CheckPeer();
  });
}

void Conn::StopWatchingPeer() {
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

// Looks at the client's side of the socket until nothing is left to take,
// then waits again. (What the socket shows is looked at here, after every
// read: a wake that came while no wait was set is never needed.)
void Conn::CheckPeer() {
  const bool streaming =
      state_ == State::kStreaming || state_ == State::kStreamWriting || state_ == State::kStreamEnding;
  for (;;) {
    switch (PeekPeer()) {
      case Peek::kQuiet:
        return WatchPeer();
      case Peek::kSent:
        if (TakePending() || DropPending()) continue;
        return WatchPeer();
      case Peek::kEof:
        if (peer_ == Peer::kHalfClosed) return WatchPeer();
        if (!streaming && version_ >= 11) {
          peer_ = Peer::kHalfClosed;
          static const char kProcessing[] = "HTTP/1.1 102 Processing\r\n\r\n";
          ssize_t n = ::send(stream_.socket().native_handle(), kProcessing, sizeof kProcessing - 1,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n == static_cast<ssize_t>(sizeof kProcessing - 1)) return WatchPeer();
        }
        break;
      case Peek::kGone:
        break;
    }
    return PeerGone();
  }
}

void Conn::PeerGone() {
  peer_ = Peer::kGone;
  if (job_) {
    job_->Cancel(CallEnd::kClientGone);
  } else if (state_ == State::kStreaming) {
    Close();
  }
}

void Conn::Offload(std::function<std::function<void()>()> work) {
  state_ = State::kRunning;
  running_ = Counted(core_->running);
  auto guard = asio::make_work_guard(core_->io);
  Error started = base::CallThreads().Run([self = shared_from_this(), work = std::move(work), guard = std::move(guard)]() mutable {
      std::function<void()> then;
      try {
        then = work();
      } catch (const std::exception& e) {
        std::string why = std::string("Internal error: ") + e.what();
        then = [self, why] {
          self->Reply(JSONResponse(bhttp::status::internal_server_error, ErrorResponse(nullptr, kInternalError, why)),
                      true);
        };
      }
      work = nullptr;  // what it holds goes with this thread
      auto& io = self->core_->io;
      asio::post(io, [self = std::move(self), then = std::move(then)]() mutable {
        self->running_ = Counted();
        if (self->state_ != State::kClosed) self->StopWatchingPeer();
        if (self->state_ == State::kClosed || self->peer_ == Peer::kGone) {
          self->job_.reset();
          self->Close();
        } else {
          try {
            then();
          } catch (const std::exception& e) {
            self->Reply(JSONResponse(bhttp::status::internal_server_error,
                                     ErrorResponse(nullptr, kInternalError, std::string("Internal error: ") + e.what())),
                        true);
          }
        }
        self->core_->Quiesced();
      });
    });
  if (started) {
    // The watch set up for the work would take the next request's bytes.
    StopWatchingPeer();
    running_ = Counted();
    job_.reset();
    Reply(Refusal(bhttp::status::service_unavailable, "Service Unavailable: cannot start the work; try again later"));
  }
}

void Conn::RunJob(std::shared_ptr<Job> job, std::string session, bool announce, ByteBudget::Hold held) {
  job_ = job;
  WatchPeer();
  Core* core = core_.get();
  std::weak_ptr<Conn> weak = weak_from_this();
  auto hold = std::make_shared<ByteBudget::Hold>(std::move(held));
  Offload([core, weak, job = std::move(job), session = std::move(session), announce, hold]() mutable {
    // A batch without calls is work for the processor; calls mostly wait.
    std::shared_ptr<void> slot;
    if (job->IsBatch() && !job->HasCalls()) slot = core->gate.Enter(core->calls);
    std::optional<std::string> response;
    try {
      response = job->RunText();
    } catch (const std::exception& e) {
      response = EncodeMessage(ErrorResponse(nullptr, kInternalError, std::string("Internal error: ") + e.what()));
    }
    slot.reset();
    // The message is freed here; the job, kept until its answer is
    // written, holds only its calls.
    job->TakeMessage();
    hold->Set(0);
    auto answer = std::make_shared<Answer>(core->MakeAnswer(std::move(response), job->RequestId(), job->TakeReplyHold()));
    job.reset();
    return std::function<void()>([weak, answer, session, announce] {
      if (auto self = weak.lock()) self->JobDone(announce ? session : "", std::move(*answer));
    });
  });
}

void Conn::JobDone(const std::string& session, Answer answer) {
  if (!session.empty()) core_->sessions.Touch(session);
  ReplyAnswer(std::move(answer), session);
}

void Conn::OpenStream(std::string session) {
  waiting_ = Waiting();
  stream_slot_ = StreamSlot(core_.get(), this, std::move(session));
  WatchPeer();
  StreamWrite(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      Chunk(": stream open\n\n"));
}

void Conn::StreamWrite(std::string data) {
  state_ = State::kStreamWriting;
  out_ = std::move(data);
  stream_.expires_after(core_->options.write_time);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::kClosed) return;
    if (ec || self->peer_ == Peer::kGone) return self->Close();
    if (self->state_ == State::kStreamEnding) return self->FinishStream();
    self->state_ = State::kStreaming;
    self->Tick();
  });
}

void Conn::Tick() {
  tick_.expires_after(core_->options.keep_alive);
  tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::kStreaming) return;
    self->StreamWrite(Chunk(": keep-alive\n\n"));
  });
}

void Conn::EndStream() {
  if (state_ == State::kStreaming) {
    stream_slot_ = StreamSlot();
    tick_.cancel();
    FinishStream();
  } else if (state_ == State::kStreamWriting) {
    stream_slot_ = StreamSlot();
    tick_.cancel();
    state_ = State::kStreamEnding;
  }
}

void Conn::FinishStream() {
  state_ = State::kWriting;
  StopWatchingPeer();
  out_ = "0\r\n\r\n";
  stream_.expires_after(core_->options.write_time);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::kClosed) return;
    if (ec) return self->Close();
    self->ReadRequest();
  });
}

void Conn::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  waiting_ = Waiting();
  stream_slot_ = StreamSlot();
  tick_.cancel();
  if (job_) job_->Cancel(CallEnd::kClientGone);
  parser_.reset();
  body_hold_.Set(0);
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  connection_ = Counted();
  core_->Quiesced();
}

}  // namespace kelvrin::mcp::http_internal
