// The read decision, the local answer and the tests the read path shares
// with the write-through and the sync engine.
#include "internal/localdata/readpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/localdata/synchints.h"
#include "internal/localdata/writethrough.h"
#include "internal/store/store.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

// Printed whenever a local read carries query parameters, because the stored rows are returned
// without those parameters applied.
constexpr std::string_view kUnfilteredWarning =
    "warning: local data is unfiltered \xE2\x80\x94 endpoint filters are not applied to cached "
    "data\n";

// A dry run wins over a cached response. Otherwise the source is "cache" when the client answered
// from its own cache, else "live".
Provenance liveProvenance(const client::Response& r, const cmdcore::rootFlags& flags) {
  Provenance p;
  p.source = "live";
  if (flags.dryRun) {
    p.source = "dry_run";
  } else if (r.from_cache) {
    p.source = "cache";
  }
  return p;
}

// A live answer as the read reports it.
ReadResult liveResult(client::Response r, const cmdcore::rootFlags& flags) {
  // data is the client's body() text. For a file answer, the bytes are moved out of the binary
  // part, and data keeps only its envelope.
  ReadResult out{r.body(), liveProvenance(r, flags), std::nullopt};
  if (r.binary) out.bytes = std::move(r.binary->bytes);
  return out;
}

// True when the stored text is nothing worth answering with.
bool isEmptyStoredItem(std::string_view text) {
  // The text is trimmed first, so " [] " also counts as empty. Such rows are dropped from list
  // answers.
  std::string_view t = jsontext::raw::trim(text);
  return t.empty() || t == "null" || t == "[]" || t == "{}";
}

// Each stored item is compacted on its own, then joined. One item that is not valid JSON fails the
// whole list with "marshaling local data".
Result<std::string> compactArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    auto compact = jsontext::Compact(items[i]);
    if (!compact.ok()) return Error::Wrap("marshaling local data", compact.error());
    if (i > 0) out += ',';
    out += *compact;
  }
  out += ']';
  return out;
}

}  // namespace

// A command whose strategy is local is pointed to local or auto; any other strategy is pointed to
// live or auto.
Error unsupportedDataSourceError(std::string_view strategy, std::string_view requested) {
  if (strategy == "local") {
    return Error("no live equivalent for this command (requested " + textfmt::Quote(requested) +
                 "); use --data-source local or --data-source auto");
  }
  return Error("no local data source for this command (requested " + textfmt::Quote(requested) +
               "); use --data-source live or --data-source auto");
}

// Only the two opposite pairs are refused. Auto on either side, or matching values, pass with an
// empty Error.
Error validateDataSourceStrategy(const cmdcore::rootFlags& flags, std::string_view strategy) {
  if (strategy == "live" && flags.dataSource == "local") {
    return unsupportedDataSourceError(strategy, flags.dataSource);
  }
  if (strategy == "local" && flags.dataSource == "live") {
    return unsupportedDataSourceError(strategy, flags.dataSource);
  }
  return Error();
}

// A transport error flagged as network is enough on its own. Otherwise every error in the cause
// chain, and the message of any transport error in it, is searched for the phrases as
// case-sensitive substrings.
bool isNetworkError(const Error& err) {
  if (!err) return false;
  if (const auto* t = err.As<client::TransportError>()) {
    if (t->network) return true;
  }
  static constexpr std::string_view kPhrases[] = {"connection refused", "no such host",
                                                  "network is unreachable", "i/o timeout",
                                                  "TLS handshake timeout"};
  for (Error e = err; e; e = e.Cause()) {
    for (std::string_view phrase : kPhrases) {
      if (e.message().find(phrase) != std::string::npos) return true;
    }
    if (const auto* t = e.As<client::TransportError>()) {
      for (std::string_view phrase : kPhrases) {
        if (t->message.find(phrase) != std::string::npos) return true;
      }
    }
  }
  return false;
}

Result<std::unique_ptr<store::Store>> openStoreForRead(const cliutil::Context& ctx,
                                                       std::string_view program,
                                                       const base::Environment& env) {
  std::string path = defaultDBPath(program, env);
  // Nothing there is no local copy; anything else (a refused way too) is
  // for the store's own open to take or refuse.
  auto place = trustedfs::FilePlace::Find(path, {.existing = true});
  if (!place.ok() && (place.error().Is(trustedfs::ErrNoSuchFile()) || place.error().Is(trustedfs::ErrNotFolder()))) {
    // A null store counts as success here; resolveLocal turns it into the "no local data" error.
    return std::unique_ptr<store::Store>();
  }
  return store::Store::OpenWithContext(ctx, path);
}

// synced_at stays empty when there is no store, when the sync state fails to load, or when the
// stored time is the epoch itself, which counts as never synced. provenanceAge then reports
// "unknown".
Provenance localProvenance(store::Store* st, std::string_view resourceType,
                           std::string_view reason) {
  Provenance p;
  p.source = "local";
  p.reason = std::string(reason);
  p.resource_type = std::string(resourceType);
  if (st != nullptr) {
    auto state = st->GetSyncState(resourceType);
    if (state.ok() && state->last_synced_at &&
        state->last_synced_at->time_since_epoch().count() != 0) {
      p.synced_at = state->last_synced_at;
    }
  }
  return p;
}

Error localDatabaseOpenError(const Error& cause, std::string_view hint) {
  textfmt::ErrorMessage text;
  text.Own("opening local database: ").Cause(cause);
  if (!sqldb::IsDiskFull(cause) && !cause.Is(trustedfs::ErrPlantedFile())) text.Own("\n").Own(hint);
  return text.Build();
}

Result<ReadResult> resolveLocal(const cliutil::Context& ctx, const cmdcore::rootFlags* flags,
                                command::Writer& diag, std::string_view resourceType, bool isList,
                                const ReadParams& params, std::string_view path,
                                std::string_view reason, const ReadHeaders* headers,
                                bool download) {
  // A downloaded file is never kept in the store, so no stored record may
  // stand in for it.
  if (download) {
    // The refusal comes before any store is opened, so it holds even when no database exists.
    return Error(
        "file downloads are not kept in the local store; use --data-source live or "
        "--data-source auto");
  }
  const base::Environment none;
  // Without flags, an empty environment is used to find the database path; the program name is
  // always "kelvrin".
  auto opened = openStoreForRead(ctx, "kelvrin", flags != nullptr ? flags->env : none);
  if (!opened.ok()) {
    // A failed open gets the sync hint. A missing file is not a failure here; it yields the null
    // store handled just below.
    return localDatabaseOpenError(opened.error(), "Run 'kelvrin sync' first.");
  }
  std::unique_ptr<store::Store> st = std::move(*opened);
  if (!st) return Error("no local data. Run 'kelvrin sync' first");

  // Sync hints need the max age, so they are given only when flags are passed.
  if (flags != nullptr) emitSyncHints(&diag, st.get(), resourceType, flags->maxAge);
  ReadResult out;
  out.provenance = localProvenance(st.get(), resourceType, reason);
  // This warning goes to the process error stream, not to diag.
  if (!params.empty()) (void)command::Stderr().Write(kUnfilteredWarning);

  const std::string user = readUserScope(headers);
  if (isList) {
    std::vector<std::string> stored;
    if (user.empty()) {
      // Every stored entity of the type, newest first. (Kept read answers,
      // including those for one user, live under the answer type.)
      auto rows = st->Query(
          "SELECT CAST(data AS TEXT) FROM resources WHERE resource_type = ? "
          "ORDER BY updated_at DESC, id ASC",
          {std::string(resourceType)});
      if (!rows.ok()) return Error::Wrap("querying local store", rows.error());
      while (rows->Next()) {
        if (!rows->Values().empty()) stored.push_back(rows->Values()[0].text);
      }
      // The row error is taken before the rows are closed, so a failure partway through is
      // reported rather than returning a short list.
      Error err = rows->Err();
      (void)rows->Close();
      if (err) return Error::Wrap("querying local store", err);
    } else {
      // A list read made for one user answers only from what was kept for
      // that user.
      auto snapshot =
          st->Get(readAnswerType(resourceType), userScopedRecordID(readRecordID(path), user));
      // A missing snapshot is not an error here. It leaves the list empty, which ends in the
      // no-local-data error below; a snapshot that is not a JSON array does the same.
      if (!snapshot.ok() && !snapshot.error().Is(sqldb::ErrNoRows())) {
        return Error::Wrap("querying local store", snapshot.error());
      }
      std::vector<std::string_view> elements;
      if (snapshot.ok() && jsontext::raw::array(*snapshot, &elements)) {
        for (auto e : elements) stored.emplace_back(e);
      }
    }
    std::vector<std::string> kept;
    for (auto& item : stored) {
      if (!isEmptyStoredItem(item)) kept.push_back(std::move(item));
    }
    // If all rows are missing or empty, the read fails rather than answering with "[]".
    if (kept.empty()) {
      return Error("no local data for " + textfmt::Quote(resourceType) +
                   ". Run 'kelvrin sync' first");
    }
    auto array = compactArray(kept);
    if (!array.ok()) return array.error();
    out.data = std::move(*array);
    return out;
  }

  // A single read uses the last path segment as its id: "/v1/client/rewards/level-info" gives
  // "level-info", looked up under "rewards#answers", or "level-info?user_id=<user>" when the read
  // is scoped to a user.
  const std::string id = readRecordID(path);
  auto record =
      st->Get(readAnswerType(resourceType), user.empty() ? id : userScopedRecordID(id, user));
  if (!record.ok()) {
    // Only a missing row gets the not-found advice; any other store failure is wrapped as it is.
    if (record.error().Is(sqldb::ErrNoRows())) {
      return Error("resource " + textfmt::Quote(resourceType) + " with ID " + textfmt::Quote(id) +
                   " not found in local store. Run 'kelvrin sync' first");
    }
    return Error::Wrap("querying local store", record.error());
  }
  out.data = std::move(*record);
  return out;
}

Result<ReadResult> resolveReadWithStrategy(const cliutil::Context& ctx, client::Client& c,
                                           const cmdcore::rootFlags& flags, std::string_view strategy,
                                           std::string_view resourceType, bool isList,
                                           std::string_view path, const ReadParams& params,
                                           const ReadHeaders* headers, command::Writer& diag,
                                           bool download) {
  // An incompatible --data-source is refused before any request is made.
  if (Error err = validateDataSourceStrategy(flags, strategy)) return err;
  // The request copies the header map, or sends an empty one when there is none, and asks for
  // binary when downloading.
  auto get = [&]() {
    return c.Do(ctx, {.path = std::string(path),
                      .params = params,
                      .headers = headers != nullptr ? *headers : client::Headers(),
                      .binary = download});
  };
  auto live = [&]() -> Result<ReadResult> {
    client::Response r = get();
    if (r.err) return r.err;
    return liveResult(std::move(r), flags);
  };

  // A local strategy never calls the API; validation has already refused --data-source live for
  // it.
  if (strategy == "local") {
    return resolveLocal(ctx, &flags, diag, resourceType, isList, params, path, "strategy_local",
                        headers, download);
  }
  // A forced live read has no write-through and no fall-back; its errors are returned as they are.
  if (strategy == "live" || flags.dataSource == "live") return live();
  if (flags.dataSource == "local") {
    return resolveLocal(ctx, &flags, diag, resourceType, isList, params, path, "user_requested",
                        headers, download);
  }

  client::Response r = get();
  if (r.ok()) {
    // A downloaded file is shown, never kept.
    if (!download) writeThroughCache(ctx, flags.env, resourceType, r, isList, path, headers);
    return liveResult(std::move(r), flags);
  }
  Error err = r.err;
  // Only network failures fall back to the store. HTTP errors such as 404 or 500 come back
  // unchanged for classifyAPIError.
  if (!isNetworkError(err)) return err;
  auto local = resolveLocal(ctx, &flags, diag, resourceType, isList, params, path,
                            "api_unreachable", headers, download);
  // The fall-back answer carries reason api_unreachable, which starts the note with "API
  // unreachable."
  if (local.ok()) return local;
  // When the local lookup also fails, its error is discarded, and the original network error is
  // kept as the cause.
  return textfmt::ErrorMessage()
      .Own("API unreachable and no local data. Run 'kelvrin sync' to enable offline access.\n\nOriginal error: ")
      .Cause(err)
      .Build();
}

}  // namespace kelvrin::localdata
