// The read path of the endpoint commands: where a read's answer comes from
// (the API, the local store, or the API with the store as fall-back when the
// network is unreachable), and the record of where it came from.
//
//   auto read = resolveReadWithStrategy(ctx, c, flags, "auto", "rewards", false,
//                                       "/v1/client/rewards/level-info", {}, &headers,
//                                       cmd.ErrOrStderr());
//   if (!read.ok()) return classifyAPIError(read.error(), &flags);
//   ... printProvenance(cmd, count, read->provenance) / wrapWithProvenance(...)
//
// Local answers and the write-through meet on one record key: a list read
// keeps its items as records of the resource type; any other read keeps its
// whole answer under the last segment of the request path. A read sent for
// one end user (the X-User-Id header) is kept and looked up under a key
// qualified by that user, so an offline answer never crosses users. Those
// kept answers are no entities of the type: they live under the type's
// answer type (readAnswerType), so counts, searches and lists of the type
// see its entities only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/command/writer.h"
#include "internal/localdata/local_records.h"

namespace kelvrin::client {
class Client;
}
namespace kelvrin::store {
class Store;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

// Where a read answer came from.
struct Provenance {
  std::string source;  // "live", "cache", "dry_run" or "local"
  // Local answers only: the last sync of the resource type, when known.
  std::optional<std::chrono::system_clock::time_point> synced_at;
  // Local answers only: "strategy_local", "user_requested",
  // "api_unreachable" or "no_search_endpoint".
  std::string reason;
  std::string resource_type;  // local answers only
  // Raw JSON of a freshness note; nothing fills it today.
  std::optional<std::string> freshness;
};

// An answer and where it came from. `data` is the answer as users see it
// (for the client's own outcomes, the text Response::body() gives).
struct ReadResult {
  std::string data;
  Provenance provenance;
  // A file the service answered with: its bytes (`data` holds its envelope).
  std::optional<std::string> bytes;
};

// Reads through the command's strategy ("auto", "live" or "local") and
// --data-source. `headers` may be null (no header map). Notes and warnings
// of a local answer go to `diag`. Errors made here carry no HTTP status;
// HTTP failures come back unchanged for classifyAPIError. A `download`
// asks the client for a file (client::Request::binary); its answer is
// never kept in the store nor answered from it.
Result<ReadResult> resolveReadWithStrategy(const cliutil::Context& ctx, client::Client& c,
                                           const cmdcore::rootFlags& flags, std::string_view strategy,
                                           std::string_view resourceType, bool isList,
                                           std::string_view path, const ReadParams& params,
                                           const ReadHeaders* headers, command::Writer& diag,
                                           bool download = false);

// The answer from the local store. `flags` may be null (no sync hints).
// `headers` may be null; an X-User-Id header scopes the lookup to that user.
// A download is refused: no stored record stands in for a file.
Result<ReadResult> resolveLocal(const cliutil::Context& ctx, const cmdcore::rootFlags* flags,
                                command::Writer& diag, std::string_view resourceType, bool isList,
                                const ReadParams& params, std::string_view path,
                                std::string_view reason, const ReadHeaders* headers = nullptr,
                                bool download = false);

// Refuses a --data-source the strategy cannot serve.
Error validateDataSourceStrategy(const cmdcore::rootFlags& flags, std::string_view strategy);
Error unsupportedDataSourceError(std::string_view strategy, std::string_view requested);

// True when the error means the API could not be reached at all (connect,
// lookup, time-out, send or receive failure).
bool isNetworkError(const Error& err);

// The error of a read command whose local database did not open:
// "opening local database: <cause>", then `hint` on a line of its own
// (advice to sync) unless the disk is full or the file is another user's,
// which no sync mends.
Error localDatabaseOpenError(const Error& cause, std::string_view hint);

// The store at defaultDBPath(program) when the file exists (opened
// read-write, which may migrate it); null when there is no file. Never
// creates a file.
Result<std::unique_ptr<store::Store>> openStoreForRead(const cliutil::Context& ctx,
                                                       std::string_view program,
                                                       const base::Environment& env);

// A local record for the resource type.
Provenance localProvenance(store::Store* st, std::string_view resourceType,
                           std::string_view reason);

}  // namespace kelvrin::localdata
