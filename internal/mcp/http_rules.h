// The limits and the text rules of the HTTP transport (http.h) that need
// no connection: its options and every limit it keeps, listen addresses,
// loopback names, the Accept header and the checks of a request before its
// message is read. The transport's core (http.cc) and its connections
// (http_conn.h) both read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

// Splits "host:port" or ":port" ([v6]:port too). An empty host means the
// loopback address 127.0.0.1: another interface is served only when named.
struct ListenAddr {
  std::string host;
  int port = 0;
};
Result<ListenAddr> ParseListenAddr(std::string_view addr);

// Every limit the transport keeps, in one place. A client can make the
// server hold no more than these, whatever it sends or leaves unread. The
// tests named are in http_test.cc, calls_test.cc, http_sessions_test.cc
// and (marked e2e: the built server under attack) tests/mcp.
//
//   limit               default   past it                         test
//   max_connections     512       closes the longest waiting      ANewConnectionPastTheCapClosesTheLongestWaiting
//   max_sessions        1024      ends the least recently used    SessionTableTest.PastTheCapTheLeastRecentlyUsed...,
//                                 session with no call running    ManySessionsHoldingStreamsGiveWayToANewOne (e2e),
//                                 (its streams end; 404 after);   ASessionInUseSurvivesAFloodOfNewSessions (e2e)
//                                 never refuses initialize: when
//                                 every session has a call running
//                                 the new one opens past the cap
//                                 (by no more than the sessions
//                                 with calls, which connections
//                                 bound). A session holds an id
//                                 and its place in the table (its
//                                 calls and streams count below)
//   session_idle        30 min    the session expires (404)       SessionTableTest.IdleSessionsExpireUnlessBusy
//   max_calls           256       "server busy" error             CallTrackerTest.SlotsInAllAndPerSession...
//   max_session_calls   32        "server busy" error; slots are  OneSessionsCallsLeaveSlotsForAnother
//                                 taken as calls run, so a batch
//                                 holds one at a time
//   reserved_calls      64        the last free slots start only  CallTrackerTest.TheReserveIsForSessionsRunningNoCall,
//                                 a session's first call; a       ASessionRunningOneCallIsServedWhileOthersHoldEverySlot
//                                 further call of a session is      (e2e)
//                                 "server busy" past the rest
//   (local-data calls)  one per   sql and search wait for a       CpuGateTest.*,
//                       processor turn; the wait counts in the    LocalDataTest.RunawayQueriesTakeTheGates...,
//                                 query's 30 s limit; one session AOneQuerySessionIsServedWhileAnotherQueuesEndlessOnes
//                                 holds all turns but one, a        (e2e)
//                                 freed turn goes to the waiting
//                                 session holding the fewest
//   max_session_streams 4         ends the session's oldest       EventStreamsAreBoundedPerSessionAndInAll
//   max_streams         128       503                             EventStreamsAreBoundedPerSessionAndInAll
//   max_body            16 MiB    413                             BodiesOverTheLimitAreRefusedWhileRead
//   header_limit        64 KiB    431                             LimitsOfOneRequest
//   max_header_fields   100       fields of a request's header
//                                 and trailer together; 431       LimitsOfOneRequest,
//                                                                 ManyHeaderFieldsLeaveRoomForANewClient (e2e)
//   MaxRequestBytes     max_body + header_limit: every byte of a
//                                 request, framing too; 413       LimitsOfOneRequest
//   ReadBufferBytes     header_limit + 64 KiB: a connection's read
//                                 buffer; a longer chunk line or
//                                 trailer, 413                    LimitsOfOneRequest,
//                                                                 FramingBytesCountAndBodiesHeldInAllAreBounded (e2e);
//                                 what a client sends ahead past
//                                 it while its call runs is
//                                 dropped (its close or reset
//                                 behind it is seen, and cancels
//                                 the call); the connection closes
//                                 after the answer                ClientsThatLeaveAfterSendingAheadHave... (e2e)
//   max_bodies_held     64 MiB    body bytes held across all
//                                 connections past a free 64 KiB
//                                 each; 503 and close             FramingBytesCountAndBodiesHeldInAllAreBounded (e2e)
//   kMaxDecodedBytes    64 MiB    estimated bytes of one decoded
//                                 message (server.h): the reading
//                                 stops there; 413 with a -32600
//                                 error naming it                 ServerTest.DecodedMessagesAreBounded,
//                                                                 DecodedMessagesAreBoundedAndStallNoOne (e2e)
//   max_decoded_held    128 MiB   estimated bytes of decoded
//                                 messages held in all past
//                                 64 KiB each (until their job
//                                 has run, freed off the serving
//                                 thread); 503 with a -32603
//                                 "server busy" error             StdioTest.LargeDecodedMessagesAreHeldInBounds
//                                                                 (the same rule on stdio)
//   max_batch           100       one JSON-RPC error              JobTest.BatchBounds,
//                                                                 BatchesAskingForHugeRepliesAreRefused... (e2e)
//   max_reply           16 MiB    one JSON-RPC error              JobTest.BatchBounds,
//                                                                 BatchesAskingForHugeRepliesAreRefused... (e2e)
//   kMaxResultBytes     16 MiB    a search or sql answer, as the
//                       less 1 KiB reply carries it: a tool error
//                                 naming the limit, no row read
//                                 past it                         LocalDataTest.AnswersPastTheReplyLimit...,
//                                                                 QueriesAskingForHugeAnswersAreRefused... (e2e)
//   kMaxValueBytes      16 MiB    one value a query makes or
//                                 reads (the engine's length
//                                 limit): the same tool error     the same
//   kMaxQueryMemory     64 MiB    the engine's memory for one
//                                 search or sql query (its page
//                                 cache, the statement, its sorts
//                                 and temporary tables, kept in
//                                 memory), as the allocator holds
//                                 it; with one query per
//                                 processor, at most this per
//                                 processor (16 sessions' GROUP
//                                 BY at the bound peak at about
//                                 470 MiB on 8 processors): a
//                                 tool error "query exceeded its
//                                 memory limit of N bytes"        EngineLimitsTest.QueriesPastTheMemoryBound...,
//                                                                 TheEngineMemoryAndTheSqlTextOfAQuery...,
//                                                                 IdleMemoryTest.* (e2e)
//   kMaxQuerySQLBytes   1 MiB     the SQL text of one sql query,
//                                 refused before it is compiled:
//                                 "query text exceeded its length EngineLimitsTest.SqlPastTheLengthBound...,
//                                 limit of N bytes"               TheEngineMemoryAndTheSqlTextOfAQuery... (e2e)
//   kMaxSearchWords     256       the words of one search: "search
//                                 failed: the query has N words,
//                                 more than the limit of M"       LocalDataTest.SearchesOfTooManyWords...,
//                                                                 StdioLimitsTest.OneCallEndsAtTheDeadline... (e2e)
//   query time limit    30 s      a search or sql query, from the
//     (KELVRIN_MCP_               call's start (its wait for a
//     QUERY_TIMEOUT)              processor too) to its last row,
//                                 compiling included, whatever one
//                                 function call does (instr,
//                                 replace, like, glob, trim and a
//                                 full-text query's words stop at
//                                 the deadline too): "query       InterruptibleTest.*,
//                                 exceeded its time limit: ..."   EngineLimitsTest.ADeadlineEndsAQueryWhileItCompiles,
//                                                                 HttpQueryDeadlineTest.* (e2e)
//   max_replies_queued  64 MiB    reply bytes made and not yet
//                                 taken by their clients, in all;
//                                 a larger answer is one JSON-RPC
//                                 error (answers up to 64 KiB
//                                 always pass)                    UnreadRepliesAreBoundedAndStallNoOne (e2e)
//   (heavy work)        2 threads (a quarter of the processors, at least 2) run batches and decode large
//                                 bodies at once (each decoding
//                                 up to kMaxDecodedBytes); the
//                                 rest wait                       BatchesAskingForHugeRepliesAreRefused... (e2e)
//   header_time         5 s       the connection closes           SlowSilentAndIdleConnectionsAreClosed
//   body_time           30 s      the connection closes
//     (KELVRIN_MCP_BODY_TIMEOUT)                                  (none: a 30 s wait)
//   idle_time           5 s       the connection closes           SlowSilentAndIdleConnectionsAreClosed
//   write_time          30 s      a reply or stream write not
//     (KELVRIN_MCP_WRITE_TIMEOUT) taken by then closes its
//                                 connection                      (none: a 30 s wait)
//   keep_alive          15 s      (event stream comment period)   GetOpensAnEventStreamUntilTheSessionEnds
//   stop_wait           3 s       Serve returns anyway            StopAnswersRunningCallsWithAnError
struct HttpOptions {
  std::chrono::milliseconds session_idle = std::chrono::minutes(30);
  std::size_t max_sessions = 1024;
  std::size_t max_calls = 256;
  std::size_t max_session_calls = 32;
  std::size_t reserved_calls = 64;
  std::size_t max_connections = 512;
  std::size_t max_session_streams = 4;
  std::size_t max_streams = 128;
  std::size_t max_body = 16u << 20;
  std::size_t header_limit = 64u << 10;
  std::size_t max_bodies_held = 64u << 20;
  std::size_t max_decoded_held = 128u << 20;
  std::size_t max_header_fields = 100;
  std::size_t max_batch = kMaxBatchMembers;
  std::size_t max_reply = kMaxReplyBytes;
  std::size_t max_replies_queued = 64u << 20;
  std::chrono::milliseconds header_time = std::chrono::seconds(5);
  std::chrono::milliseconds body_time = std::chrono::seconds(30);
  std::chrono::milliseconds idle_time = std::chrono::seconds(5);
  std::chrono::milliseconds write_time = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(3);
  // The sessions' clock (the steady clock when unset); tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Run each time the last running call ends, and each time a call
  // starts while none runs (see CallTracker).
  std::function<void()> on_idle{};
  std::function<void()> on_busy{};
};

// Bytes of one request, framing included, and of a connection's read
// buffer, for the options.
std::size_t MaxRequestBytes(const HttpOptions& o);
std::size_t ReadBufferBytes(const HttpOptions& o);

// True when an Accept header admits the media type ("type/subtype"): the
// most specific range naming it (by name, then "type/*", then "*/*") has a
// quality above zero.
bool Accepts(std::string_view accept, std::string_view type);

// True when a request's Origin header ("scheme://host[:port]") names a
// loopback host or the bound host.
bool OriginAllowed(std::string_view origin, std::string_view bound_host);

// The checks of a request before its message is read. A refusal names
// the HTTP status and the message of its JSON-RPC error.
struct HttpRefusal {
  int status;
  std::string message;
};
// POST: Content-Type application/json, Accept both answer types, and a
// protocol version header (when sent) that the server speaks.
std::optional<HttpRefusal> CheckPost(std::string_view content_type, std::string_view accept,
                                     const std::string* protocol_version);
// GET: Accept must admit the event stream.
std::optional<HttpRefusal> CheckGet(std::string_view accept);

}  // namespace kelvrin::mcp
