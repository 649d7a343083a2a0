// The sync page loop: one resource fetched page by page into the store, with
// its checkpoint in sync_state and its progress reported as NDJSON event
// lines (or, under --human-friendly, as text on standard error).
//
//   clientSyncGetter g(c.WithTier("s2s"));
//   syncResult r = syncResource(ctx, g, *st, "publisher-offers",
//                               {.pageCap = 10, .params = &params, .out = &cmd.OutOrStdout()});
//   if (r.Err) ...; else if (r.Warn) ...; else r.Count records stored
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/client/client.h"
#include "internal/cliutil/context.h"
#include "internal/command/writer.h"
#include "internal/jsontext/json.h"

namespace kelvrin::store {
class Store;
}

namespace kelvrin::localdata {

// What the loop needs of the API client.
class syncGetter {
 public:
  virtual ~syncGetter() = default;
  // The client's answer to a GET (an answer with an error is returned as
  // that error).
  virtual Result<client::Response> Get(const cliutil::Context& ctx, std::string_view path,
                                       const client::Params& params) = 0;
  // Requests per second of the limiter; 0 without one.
  virtual double RateLimit() const = 0;
};

// The getter of a (tier-bound) API client.
class clientSyncGetter : public syncGetter {
 public:
  explicit clientSyncGetter(client::Client c) : c_(std::move(c)) {}
  Result<client::Response> Get(const cliutil::Context& ctx, std::string_view path,
                               const client::Params& params) override {
    client::Response r = c_.Do(ctx, {.path = std::string(path), .params = params});
    if (r.err) return r.err;
    return r;
  }
  double RateLimit() const override { return c_.RateLimit(); }

 private:
  client::Client c_;
};

using syncParamMap = std::map<std::string, std::string>;

// Extra query parameters of one run.
struct syncUserParams {
  syncParamMap flatGlobal;                        // --param
  syncParamMap trueGlobal;                        // --global-param
  std::map<std::string, syncParamMap> perResource;  // --resource-param
};

// The outcome of one resource.
struct syncResult {
  std::string Resource;
  int64_t Count = 0;
  Error Err;   // the resource failed
  Error Warn;  // skipped because access was denied
  std::chrono::nanoseconds Duration{0};
};

struct accessWarning {
  int Status = 0;
  std::string Reason;
  std::string Message;
};

// The world of the loop, replaceable in tests. Unset members take the
// program's: standard error, the steady clock. textMode is --human-friendly.
struct syncLoopHooks {
  bool textMode = false;
  command::Writer* errOut = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Cursors a run remembers one by one (about a megabyte of digests; see
// syncCursorMemory).
inline constexpr size_t kSyncRememberedCursors = 10000;
// The most recent cursors a run remembers besides them: a cycle over at
// most this many pages ends at its first repeat wherever it begins.
inline constexpr size_t kSyncRecentCursors = 64;

// How one resource is synced.
struct syncResourceOptions {
  // Empty, or an RFC 3339 time (reported: these endpoints cannot narrow by it).
  std::string since{};
  // Ignore the checkpoint.
  bool full = false;
  // Pages to fetch at most; 0 or less is no cap.
  int pageCap = 0;
  // At the cap, keep no cursor for the next run.
  bool latestOnly = false;
  // Extra query parameters; null for none.
  const syncUserParams* params = nullptr;
  // Where the event lines go, each in one Write; null discards them.
  command::Writer* out = nullptr;
  syncLoopHooks hooks{};
  // Next cursors remembered one by one (tests go past a smaller bound).
  size_t rememberedCursors = kSyncRememberedCursors;
  // The most recent next cursors remembered besides them.
  size_t recentCursors = kSyncRecentCursors;
};

// Syncs one resource.
syncResult syncResource(const cliutil::Context& ctx, syncGetter& getter, store::Store& st,
                        std::string_view resource, const syncResourceOptions& options);

// The API path of a sync resource; "unknown sync resource %q" otherwise.
Result<std::string> syncResourcePath(std::string_view resource);

// Access denials (403, and 400 whose reason text reads like one).
std::optional<accessWarning> isSyncAccessWarning(const Error& err);
bool looksLikeAccessDenial(std::string_view text);
bool looksLikeArgumentMissing(std::string_view text);

// Event records (one JSON object, no line feed).
std::string syncErrorJSON(std::string_view resource, const Error& err);
std::string syncWarningJSON(std::string_view resource, int status, std::string_view reason,
                            std::string_view message);

// One NDJSON event line: the record, keys in the order they were set, and a
// line feed.
std::string eventLine(const jsontext::OrderedJson& record);

// printf into a string: the text lines of sync.
std::string syncFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The next cursors one run of a resource followed, so that the run stops at
// a cursor the service hands out again: the same one twice in a row, or a
// cycle over any number of pages (c2, c3, c2, ...). One SHA-256 digest is
// kept per page followed, so a page cap bounds what is kept; without one,
// the first `exact` digests are kept (kSyncRememberedCursors: about a
// megabyte), and beside them the `recent` cursors followed last
// (kSyncRecentCursors): a cycle over that many pages or fewer ends at its
// first repeat wherever it begins, so no page of it is fetched twice. Past
// both, one more cursor, moved to the newest at every doubling of the
// cursors followed, still ends a longer cycle within about twice the pages
// it took to reach it and go round it once.
class syncCursorMemory {
 public:
  explicit syncCursorMemory(size_t exact = kSyncRememberedCursors,
                            size_t recent = kSyncRecentCursors)
      : exact_(exact), recent_(recent == 0 ? 1 : recent) {}
  // True when `cursor` was followed before in this run.
  bool Seen(std::string_view cursor) const;
  // Notes that `cursor` is followed now.
  void Remember(std::string_view cursor);
  // Digests kept of the first cursors (the recent ones and the one moving
  // cursor not counted).
  size_t size() const { return seen_.size(); }
  // Digests kept of the cursors followed last.
  size_t recentSize() const { return last_.size(); }

 private:
  size_t exact_;
  size_t recent_;
  std::set<std::string> seen_;
  std::deque<std::string> last_;  // oldest first
  std::string moving_;
  uint64_t followed_ = 0;
};

// A full page of a paginated resource without a next cursor.
void emitSyncMissingPaginationCursorWarning(command::Writer* out, bool textMode,
                                            std::string_view resource,
                                            command::Writer* errOut = nullptr);

}  // namespace kelvrin::localdata
