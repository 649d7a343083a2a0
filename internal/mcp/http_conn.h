// The inside of the HTTP transport, shared by its two halves: the
// connection (http_conn.cc: reading requests, writing replies and event
// streams, watching the client while its call runs) and the core
// (http.cc: accepting, routing, sessions). The serving thread alone
// touches them; other threads reach them only by posting to `Core::io`.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/mcp/calls.h"
#include "internal/mcp/http_rules.h"
#include "internal/mcp/http_sessions.h"

namespace kelvrin::mcp::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// The parser of a request: Beast's, with a bound on the fields of its
// header and of a chunked body's trailer. Each field is a node of its own,
// so past the bound the reading stops (as at the header's byte limit)
// before the field is stored.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_fields) : max_fields_(max_fields), body_(request_.base(), request_.body()) {}
  Request& get() { return request_; }
  Request release() { return std::move(request_); }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_string, beast::string_view target, int version,
                       beast::error_code&) override {
    if (method != bhttp::verb::unknown) {
      request_.method(method);
    } else {
      request_.method_string(method_string);
    }
    request_.target(target);
    request_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    request_.insert(name, name_string, value);
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    body_.init(length, ec);
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return body_.put(asio::buffer(data.data(), data.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    return body_.put(asio::buffer(data.data(), data.size()), ec);
  }
  void on_finish_impl(beast::error_code& ec) override { body_.finish(ec); }

  const std::size_t max_fields_;
  std::size_t fields_ = 0;
  Request request_;
  bhttp::string_body::reader body_;
};

// Body bytes of a connection that count toward no shared bound (the
// connection's own share), and answers small enough to pass whatever the
// bound on queued replies.
constexpr std::size_t kFreeBytes = 64u << 10;

class Conn;

// One count held: up while the owner lives.
class Counted {
 public:
  Counted() = default;
  explicit Counted(std::size_t& n) : n_(&n) { ++*n_; }
  Counted(Counted&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
  Counted& operator=(Counted&& o) noexcept {
    if (this != &o) {
      if (n_) --*n_;
      n_ = o.n_;
      o.n_ = nullptr;
    }
    return *this;
  }
  ~Counted() {
    if (n_) --*n_;
  }
  bool held() const { return n_ != nullptr; }

 private:
  std::size_t* n_ = nullptr;
};

// The message of a request body as decoded: the tree and its estimated
// bytes, held in the bound on decoded messages when it is not small; or
// the refusal of a body that did not decode or finds no room.
struct DecodedBody {
  std::shared_ptr<const void> owner;  // keeps the budget of `hold` while it lives
  nlohmann::json message;
  std::size_t bytes = 0;
  ByteBudget::Hold hold;
  std::optional<Response> refusal;
};
// Decodes a body; a large tree that `held` (kept by `owner`) has no room
// for is freed off this thread and refused.
DecodedBody DecodeBody(std::string_view body, ByteBudget& held, std::shared_ptr<const void> owner);
// Frees the tree of a decoded body (a large one off this thread), and then
// its hold.
void FreeDecoded(DecodedBody decoded);

// An answer ready to write: its status (202 has no body), its text and the
// reply bytes it holds.
struct Answer {
  unsigned status = 202;
  std::string body;
  ByteBudget::Hold hold;
};

// Everything the transport shares.
struct Core : std::enable_shared_from_this<Core> {
  Core(const Server& s, std::string p, HttpOptions o);

  const Server& server;
  const std::string path;
  const HttpOptions options;
  CallTracker calls;
  ByteBudget bodies;   // body bytes held past each connection's own share
  ByteBudget decoded;  // estimated bytes of large decoded messages held
  ByteBudget replies;  // reply bytes made and not yet taken
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // accepting again after running out of descriptors
  asio::steady_timer stop_timer;
  ListenAddr bound;
  int port = -1;
  std::string address;  // the bound address, "host:port" ("[v6]:port")
  std::atomic<bool> stop_requested{false};

  bool stopping = false;
  Clock::time_point stop_deadline;
  std::size_t connections = 0;
  std::size_t streams = 0;
  std::size_t running = 0;   // work on other threads whose result has not come back
  std::list<Conn*> waiting;  // connections waiting for a request, longest first
  SessionTable sessions;
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> session_streams;  // oldest first
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void Accept();
  bool CloseLongestWaiting();
  void Shutdown();
  void Quiesced();
  void Handle(const std::shared_ptr<Conn>& conn, Request& req);
  void Post(const std::shared_ptr<Conn>& conn, Request& req);
  void PostMessage(const std::shared_ptr<Conn>& conn, DecodedBody decoded, const std::string& session_id,
                   Batches batches);
  void Get(const std::shared_ptr<Conn>& conn, Request& req);
  void Delete(const std::shared_ptr<Conn>& conn, Request& req);
  bool OriginAllowed(const Request& req) const;
  // The refusal when the request names no open session.
  std::optional<Response> UseSession(const std::string& id);
  SessionTable::Holds Holds(const std::string& id) const;
  void SessionEnded(const std::string& id);
  void StreamEnded(const std::string& id, const Conn* conn);
  // The answer to write for a message's encoded response (nothing: 202),
  // its bytes held in `replies` (taking over `hold`) or refused with an
  // error (for the request `id`) when they are over a bound.
  Answer MakeAnswer(std::optional<std::string> response, const nlohmann::json& id, ByteBudget::Hold hold);

  // Heavy work of requests (batches, decoding large bodies) runs on at most
  // a few threads at once, so that the serving thread keeps its share of
  // the processor; the rest waits, holding nothing but its request. Slots
  // go in the order the works came: clients that send again and again
  // cannot keep one that waits from its turn. The wait ends early when the
  // transport stops.
  class Gate {
   public:
    explicit Gate(std::size_t slots) : free_(slots) {}
    // Waits for a slot; the slot is given back when the result goes (null
    // when the transport stops first).
    std::shared_ptr<void> Enter(const CallTracker& stop);
    void Wake();
    // Works waiting for a slot now.
    std::size_t waiting() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t free_;
    // Tickets in the order works came; the one whose turn is next.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t next_served_ = 0;
  };
  Gate gate;
};

Response JSONResponse(bhttp::status status, const nlohmann::json& body);
Response Refusal(bhttp::status status, std::string_view message);

// A connection: it waits for a request (idle, then header and body each
// within their time), answers it, and waits again; while work of its
// request runs on another thread, it watches for the client leaving.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State {
    kReading,        // waiting for a request or reading one
    kHandling,       // a request read, being answered on the serving thread
    kRunning,        // work of the request runs on another thread
    kWriting,        // writing a reply (or the end of an event stream)
    kStreaming,      // an event stream, between writes
    kStreamWriting,  // an event stream, writing
    kStreamEnding,   // an event stream, writing, to end after
    kLingering,      // the reply said close: unread input is dropped a while
    kClosed,
  };

  Conn(std::shared_ptr<Core> core, tcp::socket socket);
  ~Conn();

  State state() const { return state_; }
  void ReadRequest();
  void Reply(Response res, bool close = false);
  void ReplyAnswer(Answer answer, const std::string& announce_session);
  // Runs `work` on a thread of its own; what it returns then runs on the
  // serving thread (unless the connection closed meanwhile).
  void Offload(std::function<std::function<void()>()> work);
  // Runs the job there, and frees its message there (then `held`, the
  // message's hold); the answer names the session when the job opened it.
  void RunJob(std::shared_ptr<Job> job, std::string session, bool announce, ByteBudget::Hold held = {});
  void OpenStream(std::string session);
  // Ends the event stream (its session ended, a newer one replaced it, the
  // transport stops); the connection then waits for its next request.
  void EndStream();
  void Close();

 private:
  // Takes the connection out of the waiting list when it goes.
  class Waiting {
   public:
    Waiting() = default;
    Waiting(std::list<Conn*>& list, Conn* c) : list_(&list), pos_(list.insert(list.end(), c)) {}
    Waiting(Waiting&& o) noexcept : list_(o.list_), pos_(o.pos_) { o.list_ = nullptr; }
    Waiting& operator=(Waiting&& o) noexcept {
      if (this != &o) {
        if (list_) list_->erase(pos_);
        list_ = o.list_;
        pos_ = o.pos_;
        o.list_ = nullptr;
      }
      return *this;
    }
    ~Waiting() {
      if (list_) list_->erase(pos_);
    }
    bool held() const { return list_ != nullptr; }

   private:
    std::list<Conn*>* list_ = nullptr;
    std::list<Conn*>::iterator pos_;
  };
  // The connection's place among its session's streams and in the count
  // of streams.
  class StreamSlot {
   public:
    StreamSlot() = default;
    StreamSlot(Core* core, Conn* conn, std::string session)
        : core_(core), conn_(conn), session_(std::move(session)), count_(core->streams) {}
    StreamSlot(StreamSlot&& o) noexcept
        : core_(o.core_), conn_(o.conn_), session_(std::move(o.session_)), count_(std::move(o.count_)) {
      o.core_ = nullptr;
    }
    StreamSlot& operator=(StreamSlot&& o) noexcept {
      if (this != &o) {
        Release();
        core_ = o.core_;
        conn_ = o.conn_;
        session_ = std::move(o.session_);
        count_ = std::move(o.count_);
        o.core_ = nullptr;
      }
      return *this;
    }
    ~StreamSlot() { Release(); }

   private:
    void Release() {
      count_ = Counted();
      if (core_) core_->StreamEnded(session_, conn_);
      core_ = nullptr;
    }
    Core* core_ = nullptr;
    Conn* conn_ = nullptr;
    std::string session_;
    Counted count_;
  };
  enum class Peer { kHere, kHalfClosed, kGone };
  enum class Peek { kQuiet, kSent, kEof, kGone };

  void StartWaiting();
  void ReadMore();
  void HeaderDone();
  void Dispatch();
  void ReadFailed(beast::error_code ec);
  void Linger();
  void DrainSome();
  void WatchPeer();
  // Ends the watch WatchPeer set (no other operation on the socket is
  // pending when it is called).
  void StopWatchingPeer();
  void CheckPeer();
  Peek PeekPeer();
  bool TakePending();
  bool DropPending();
  void PeerGone();
  void JobDone(const std::string& session, Answer answer);
  void StreamWrite(std::string data);
  void Tick();
  void FinishStream();

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  asio::steady_timer tick_;
  State state_ = State::kReading;
  Peer peer_ = Peer::kHere;
  Counted connection_;
  Counted running_;
  Waiting waiting_;
  StreamSlot stream_slot_;
  ByteBudget::Hold body_hold_;
  ByteBudget::Hold reply_hold_;
  std::size_t request_bytes_ = 0;
  bool header_seen_ = false;
  bool dropped_ahead_ = false;  // data sent ahead was dropped: close after the answer
  unsigned version_ = 11;
  bool keep_alive_ = true;
  // The job running or answered, kept until its answer is written.
  std::shared_ptr<Job> job_;
  std::string out_;
};

}  // namespace kelvrin::mcp::http_internal
