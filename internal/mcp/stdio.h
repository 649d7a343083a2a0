// The stdio transport: newline-delimited JSON-RPC messages on standard input,
// one response per line on standard output. Each tool call runs on a thread
// of its own, so that long calls never hold up the others or the protocol's
// own requests (ping, cancellation); everything else is answered as it is
// read.
//
// One writer thread writes every answer. The reader and the calls only hand
// their answers to it, so a host that stops reading holds up neither the
// reading of its next messages nor a stop: an answer that would take the
// answers waiting to be written past StdioOptions::max_queued waits for
// room, and the reader with it (as the host's own pipe would make it),
// until they shrink or serving stops. A batch is answered on a thread of
// its own, member by member; those without tool calls one at a time.
//
// Limits of the stdio transport and of every message (server.h), each with
// the test that holds it to its word:
//
//   limit                        value     past it                          test
//   ---------------------------  --------  -------------------------------  -----------------------------------------
//   members of a batch           100       one Invalid Request error        ServerTest.BatchLimits,
//     (kMaxBatchMembers)                   (no member is run)               StdioLimitsTest.BatchAttacks
//   bytes of one reply           16 MiB    one Internal error in place of   ServerTest.BatchLimits,
//     (kMaxReplyBytes)                     the reply; the members after     ServerTest.OneReplyPastTheBound,
//                                          are not run                      StdioLimitsTest.BatchAttacks
//   batches, from protocol       none      one Invalid Request error        ServerTest.BatchesFollowTheProtocolVersion,
//     revision 2025-06-18                                                   StdioTest.BatchesEndWithTheirProtocolVersion
//   a stop during a batch        -         no further member is run; the    ServerTest.BatchLimits,
//                                          batch gets no answer             StdioTest.AStopEndsABatchBetweenMembers,
//                                                                           StdioLimitsTest.SigtermDuringABigBatch
//   bytes of a search or sql     16 MiB    a tool error naming the limit;   LocalDataTest.AnswersPastTheReplyLimit...,
//     answer, as the reply       less      no row is read past it           StdioLimitsTest.QueriesAskingForHugeAnswers
//     carries it                 1 KiB
//     (kMaxResultBytes)
//   bytes of one value a query   16 MiB    a tool error "string or blob too LocalDataTest.AnswersPastTheReplyLimit...,
//     makes or reads, in the               big (one value may have at most  StdioLimitsTest.QueriesAskingForHugeAnswers
//     answer or on the way                 N bytes)" (the engine's length
//     (kMaxValueBytes)                     limit on the read-only handle)
//   components of one path of    2000      a tool error "json path has N    RecursionLimitsTest.DeepestQueriesAtThe...
//     json_set or json_insert              components, more than the limit
//     (store::kMaxJsonPath-                of M", before the function works
//     Components)
//   terms of full-text queries   100,000   a tool error "full-text queries  RecursionLimitsTest.DeepestQueriesAtThe...
//     in one step (store::kMax-            read more than N terms in one
//     QueryTermsPerStep)                   step"
//   stack of a query             64 MiB    whatever the process's stack     RecursionLimitsTest.DeepestQueriesAtThe...
//     (base::kQueryThreadStack,            limit; the deepest query text at
//     in its worker)                       the length limit takes some 13 MiB
//   a query's worker process     528 MiB   the call fails "query ended its  QueryWorkerTest.AWorkerEndedFromOutside...,
//     (QueryWorkers: address     of        worker: <cause>", only it; the   QueryWorkerTest.TheWorstShapesEndWith...,
//     space, files, CPU time;    address   server reaps the worker, starts  QueryWorkerTest.NoWorkerOutlivesTheServer
//     a crash, a signal)         space     another and serves on
//   engine memory of one search  64 MiB    a tool error "query exceeded its EngineLimitsTest.QueriesPastTheMemoryBound...,
//     or sql query (kMaxQuery-             memory limit of N bytes"; with   StdioLimitsTest.TheEngineMemoryAndTheSqlText...,
//     Memory: page cache,                  one query per processor, at      IdleMemoryTest.OverStdio
//     statement, sorts and                 most this per processor (16
//     temporary tables in memory,          GROUP BY at the bound at once
//     as the allocator holds it)           peak at about 470 MiB on 8
//                                          processors)
//   bytes of the SQL text of     1 MiB     a tool error "query text         EngineLimitsTest.SqlPastTheLengthBound...,
//     one sql query (kMaxQuery-            exceeded its length limit of N   StdioLimitsTest.TheEngineMemoryAndTheSqlText...
//     SQLBytes)                            bytes", before compiling
//   words of one search          256       a tool error "search failed: the LocalDataTest.SearchesOfTooManyWords...,
//     (kMaxSearchWords)                    query has N words, more than the StdioLimitsTest.OneCallEndsAtTheDeadline...
//                                          limit of M"
//   time of one search or sql    30 s      "query exceeded its time limit:  EngineLimitsTest.ADeadlineEndsAQueryWhile...,
//     query, compiling included            ...", whatever the engine does   StdioLimitsTest.ADeadlineEndsAQueryWhile...,
//     (KELVRIN_MCP_QUERY_TIMEOUT)          (an interrupt at the deadline;   QueryWorkerTest.TheWorstShapesEndWith...,
//                                          its worker killed 250 ms past    InterruptibleTest.*,
//                                          it, whatever the engine does),
//                                          whatever one function call does  StdioLimitsTest.OneCallEndsAtTheDeadline...
//                                          (instr, replace, like, glob,
//                                          trim, a full-text query's words
//                                          stop at the deadline too)
//   tool calls running at once   100       "server busy" error at once      StdioTest.CallsBeyondTheLimitAreRefusedAtOnce
//     (StdioOptions::max_calls)
//   sql and search queries       one per   the query waits its turn (over   CpuGateTest.*,
//     running at once (CpuGate,  processor HTTP shared out by session, one  LocalDataTest.RunawayQueriesTakeTheGates...,
//     both transports)                     session holding all turns but    HttpLimitsTest.AOneQuerySessionIs...
//                                          one); the wait counts in its
//                                          30 s limit; a cancel ends it
//   estimated bytes of one       64 MiB    one Invalid Request error naming ServerTest.DecodedMessagesAreBounded,
//     decoded message                      the bound (with the id when it   StdioLimitsTest.DecodedMessages
//     (kMaxDecodedBytes)                   came before the refusal); its
//                                          reading stops there
//   estimated bytes of decoded   128 MiB   "server busy" error at once;     StdioTest.LargeDecodedMessagesAreHeldInBounds
//     messages held in all past            each is held until answered
//     64 KiB each (kSmall-                 (a batch: until its last member)
//     DecodedBytes; StdioOptions::         and freed off the reader
//     max_decoded_held)
//   bytes of one line            64 MiB    parse error, the line skipped    LineReaderTest.*,
//     (StdioOptions::max_line)             (held: at most this + 64 KiB)    StdioLimitsTest.LongLines
//   bytes of answers queued      16 MiB    the answer (and the reader)      StdioLimitsTest.AHostThatNeverReads,
//     (StdioOptions::max_queued)           waits for room                   StdioTest.AHostThatStopsReadingHoldsUp...
//   bytes of tool call answers   128 MiB   a sql or search call waits for   StdioLimitsTest.ManyLargeAnswersAtOnce...
//     held, from before they are           room for a whole reply (16 MiB)
//     built until written (Stdio-          before it runs (a cancel ends
//     Options::max_answers)                the wait); any other call's
//                                          answer counts once encoded (and
//                                          may take the count past the
//                                          bound, making the next wait).
//                                          Answers held in all: this and
//                                          the 16 MiB queued above; while
//                                          one is encoded, its text is
//                                          held twice for a moment
//   a thread that cannot start   -         the call is answered "server     StdioLimitsTest.CallsThatFindNoThread...,
//     (a limit on threads or               busy: cannot start the work";    ThreadTest.*
//     address space)                       a batch, each of its requests;
//                                          the server serves on. A query
//                                          whose deadline watch cannot
//                                          start is refused; without its
//                                          thread the hand-back is skipped
//   wait for calls after a stop  2 s       the calls are left behind        StdioTest.StopCancelsRunningCallsWhichGetNoAnswer
//     (StdioOptions::stop_wait)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

// Batches without tool calls answered at once; the reader waits for one to
// end before it hands over the next. (Batches with tool calls run on their
// own threads, bounded by the calls they hold.)
inline constexpr std::size_t kStdioBatchesAtOnce = 1;

// The bound on answers of tool calls held (StdioOptions::max_answers):
// room for eight answers as large as a reply may be.
inline constexpr std::size_t kStdioMaxAnswers = 8 * kMaxReplyBytes;

struct StdioOptions {
  // Tool calls running at once; a call beyond that is answered at once
  // with a "server busy" error.
  std::size_t max_calls = 100;
  // Longest accepted line; a longer one is answered with a parse error and
  // skipped.
  std::size_t max_line = 64u << 20;
  // Estimated bytes of decoded messages held in all, past
  // kSmallDecodedBytes each; a large message past it is answered at once
  // with a "server busy" error.
  std::size_t max_decoded_held = 128u << 20;
  // Bytes of answers waiting for the host to read them. An answer that
  // would pass it waits for room (the reader too, reading nothing
  // meanwhile); one larger than it waits until nothing else is queued.
  std::size_t max_queued = 16u << 20;
  // Bytes of the answers of tool calls, from before they are built until
  // they are written: a call whose tool may answer up to the reply bound
  // (sql, search) waits for that much room before it runs; every call's
  // answer, once encoded, holds its own bytes until written.
  std::size_t max_answers = kStdioMaxAnswers;
  // After a stop has cancelled the running calls, how long to wait for them
  // to end. Calls still running after that are left behind: the caller ends
  // the process.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
  // Run each time the last running call ends, and each time a call
  // starts while none runs (see CallTracker).
  std::function<void()> on_idle{};
  std::function<void()> on_busy{};
};

// Serves until the input ends or `stop` ends.
//
// At the end of input nothing more is read; calls still running finish
// under their own limits, every answer is written, and serving ends without
// error. A stop (at any time, also while waiting so) cancels the running
// calls at once; they get no answer, and its error is returned within about
// StdioOptions::stop_wait, even when the host has stopped reading. `wake_fd`,
// when not -1, is a descriptor that becomes readable when `stop` ends, so
// that a blocked read notices it at once. A read error of the input is
// returned as "read: ..." text.
//
// `out_fd` is duplicated for the writer, which may outlive this call while
// a write is blocked; it closes its copy when it ends.
Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd = -1, StdioOptions options = {});

}  // namespace kelvrin::mcp
