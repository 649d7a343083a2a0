// The sync page loop.
#include "internal/localdata/sync_loop.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/crypto_api.h"
#include "internal/base/strings.h"
#include "internal/client/api_error.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/envelopes.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/syncstore.h"
#include "internal/output/terminal.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

constexpr std::string_view kPaginatedResource = "publisher-offers";
constexpr int kPageSize = 100;

using OJ = jsontext::OrderedJson;

// An event record that starts with its event name and resource word; more
// members follow in the order they are added.
OJ event(std::string_view name, std::string_view resource) {
  OJ j = OJ::object();
  j["event"] = std::string(name);
  j["resource"] = std::string(resource);
  return j;
}

std::vector<std::unique_ptr<RE2>> compile(const std::vector<const char*>& patterns) {
  std::vector<std::unique_ptr<RE2>> out;
  for (const char* p : patterns) out.push_back(std::make_unique<RE2>(p));
  return out;
}

const std::vector<std::unique_ptr<RE2>>& accessDenialPatterns() {
  static const auto* patterns = new std::vector<std::unique_ptr<RE2>>(compile({
      R"(\bforbidden\b)",
      R"(\bunauthorized\b)",
      R"(\bnot[\s_-]?authorized\b)",
      R"(\bpermission[\s_-]?denied\b)",
      R"(\baccess[\s_-]?denied\b)",
      R"(\binsufficient[\s_-]?(scope|permission|privilege))",
      R"(\binvalid[\s_-]?scope\b)",
      R"(\bmissing[\s_-]?scope\b)",
      R"(\brequires?\s+(elevated|admin|enterprise|business|workspace|enterprise[\s_-]?tier))",
  }));
  return *patterns;
}

const std::vector<std::unique_ptr<RE2>>& argumentMissingPatterns() {
  static const auto* patterns = new std::vector<std::unique_ptr<RE2>>(compile({
      R"(\bargument(?:\s+is)?\s+missing\b)",
      R"(\bmissing\s+(?:a\s+|an\s+|the\s+)?(?:required\s+)?(?:argument|parameter|param|field|filter|identifier|id)\b)",
      R"(\brequired\s+(?:argument|parameter|param|filter|identifier|id)\b[^.\n]*\b(?:is\s+)?(?:missing|not\s+provided|not\s+supplied)\b)",
      R"(\b(?:argument|parameter|param|filter)\s+(?:is\s+)?required\b)",
      R"(\bno\s+(?:argument|parameter|param|filter|identifier|id)\b[^.\n]*\bprovided\b)",
  }));
  return *patterns;
}

bool matchesAny(const std::vector<std::unique_ptr<RE2>>& patterns, std::string_view text) {
  std::string l = strings::ToLower(text);
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(l, *re)) return true;
  }
  return false;
}

// One call's reporting: event lines to `out`, text lines to `err`.
class Reporter {
 public:
  Reporter(command::Writer* out, command::Writer* err, bool text)
      : out_(out), err_(err), text_(text) {}
  bool text() const { return text_; }
  // Event mode only.
  void Event(const std::string& line) {
    if (!text_ && out_ != nullptr) (void)out_->Write(line);
  }
  // Text mode only.
  void Text(const std::string& line) {
    if (text_) (void)err_->Write(line);
  }
  void Either(const std::string& event, const std::string& text) {
    if (text_) {
      (void)err_->Write(text);
    } else if (out_ != nullptr) {
      (void)out_->Write(event);
    }
  }
  command::Writer* out() const { return out_; }
  command::Writer* err() const { return err_; }

 private:
  command::Writer* out_;
  command::Writer* err_;
  bool text_;
};

// What a cursor is remembered by: its digest (the cursor itself, of any
// length, where libcrypto cannot be loaded: the same for the whole run).
std::string cursorKey(std::string_view cursor) {
  auto digest = base::Sha256(cursor);
  return digest.ok() ? *digest : std::string(cursor);
}

}  // namespace

bool syncCursorMemory::Seen(std::string_view cursor) const {
  const std::string key = cursorKey(cursor);
  return seen_.count(key) != 0 || std::find(last_.begin(), last_.end(), key) != last_.end() ||
         (!moving_.empty() && moving_ == key);
}

void syncCursorMemory::Remember(std::string_view cursor) {
  std::string key = cursorKey(cursor);
  ++followed_;
  if (last_.size() == recent_) last_.pop_front();
  last_.push_back(key);
  if (seen_.size() < exact_) {
    seen_.insert(std::move(key));
    return;
  }
  // Past the bound: the one cursor kept moves on at 1, 2, 4, 8... cursors
  // followed, so that once its step is as long as the cycle and it stands
  // in the cycle, the service leads back to it.
  if ((followed_ & (followed_ - 1)) == 0) moving_ = std::move(key);
}

std::string eventLine(const jsontext::OrderedJson& record) {
  return jsontext::Encode(record) + "\n";
}

std::string syncFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

Result<std::string> syncResourcePath(std::string_view resource) {
  if (resource == "apps") return std::string("/v1/client/leaderboard");
  if (resource == "publisher-offers") return std::string("/v2/publishers/offers");
  if (resource == "reports") return std::string("/v2/publishers/revenue");
  if (resource == "reports-report") return std::string("/v2/publishers/offers/report");
  return Error("unknown sync resource " + textfmt::Quote(resource));
}

bool looksLikeAccessDenial(std::string_view text) {
  return matchesAny(accessDenialPatterns(), text);
}

bool looksLikeArgumentMissing(std::string_view text) {
  return matchesAny(argumentMissingPatterns(), text);
}

std::optional<accessWarning> isSyncAccessWarning(const Error& err) {
  const auto* api = err.As<client::APIError>();
  if (api == nullptr) return std::nullopt;
  if (api->StatusCode == 403) return accessWarning{403, "forbidden", api->Body};
  if (api->StatusCode == 400) {
    if (looksLikeAccessDenial(api->Body)) return accessWarning{400, "insufficient_access", api->Body};
    if (looksLikeArgumentMissing(api->Body)) return accessWarning{400, "argument_missing", api->Body};
  }
  return std::nullopt;
}

std::string syncErrorJSON(std::string_view resource, const Error& err) {
  nlohmann::ordered_json j;
  j["event"] = "sync_error";
  j["resource"] = std::string(resource);
  if (const auto* api = err.As<client::APIError>()) {
    if (api->StatusCode != 0) j["status"] = api->StatusCode;
    if (!api->Method.empty()) j["method"] = api->Method;
    if (!api->Path.empty()) j["path"] = api->Path;
    if (!api->Body.empty()) j["body"] = api->Body;
  }
  j["error"] = err.message();
  return jsontext::Encode(j);
}

std::string syncWarningJSON(std::string_view resource, int status, std::string_view reason,
                            std::string_view message) {
  nlohmann::ordered_json j;
  j["event"] = "sync_warning";
  j["resource"] = std::string(resource);
  j["status"] = status;
  j["reason"] = std::string(reason);
  j["message"] = std::string(message);
  return jsontext::Encode(j);
}

void emitSyncMissingPaginationCursorWarning(command::Writer* out, bool textMode,
                                            std::string_view resource, command::Writer* errOut) {
  if (textMode) {
    command::Writer& err = errOut != nullptr ? *errOut : command::Stderr();
    (void)err.Write(syncFormat(
        "\nwarning: %s returned a full page without a next cursor; data may be truncated.\n",
        std::string(resource).c_str()));
    return;
  }
  if (out == nullptr) return;
  OJ j = event("sync_warning", resource);
  j["reason"] = "pagination_cursor_missing";
  j["message"] = "API returned a full page without a usable next cursor; data may be truncated.";
  (void)out->Write(eventLine(j));
}

namespace {

// Where the last sync stopped: its cursor and when it ran.
struct resumePoint {
  std::string cursor;
  std::optional<std::chrono::system_clock::time_point> lastSynced;
};

// The checkpoint of `resource`. Unless `full`, one without records of the
// resource is not resumed.
resumePoint readCheckpoint(store::Store& st, std::string_view resource, bool full) {
  resumePoint p;
  if (auto state = st.GetSyncState(resource); state.ok()) {
    p.cursor = state->cursor;
    p.lastSynced = state->last_synced_at;
  }
  if (!full) {
    auto count = st.Count(resource);
    if (count.ok() && *count == 0) {
      p.cursor.clear();
      p.lastSynced.reset();
    }
  }
  return p;
}

// A since time was given or derived: these endpoints cannot narrow by it.
void reportNotIncremental(Reporter& rep, std::string_view resource) {
  OJ j = event("sync_warning", resource);
  j["reason"] = "resource_not_incremental";
  j["message"] =
      "endpoint does not declare a temporal filter parameter; incremental sync has no effect "
      "for this resource";
  rep.Either(eventLine(j),
             syncFormat("  %s: incremental sync ignored (endpoint declares no temporal filter; "
                        "falling back to full pagination)\n",
                        std::string(resource).c_str()));
}

// The page request: page size and cursor for the paginated resource, then
// the user's parameters, each replacing an earlier value of its key.
client::Params pageQuery(std::string_view resource, bool paginated, const std::string& cursor,
                         const syncUserParams* params) {
  client::Params query;
  if (paginated) {
    query["per_page"] = std::to_string(kPageSize);
    if (!cursor.empty()) query["page"] = cursor;
  }
  if (params != nullptr) {
    for (const auto& [k, v] : params->flatGlobal) query[k] = v;
    for (const auto& [k, v] : params->trueGlobal) query[k] = v;
    if (auto it = params->perResource.find(std::string(resource)); it != params->perResource.end()) {
      for (const auto& [k, v] : it->second) query[k] = v;
    }
  }
  return query;
}

// A page request failed: an access denial skips the resource with a
// warning, anything else fails it.
void failPage(Reporter& rep, std::string_view resource, const Error& err, syncResult& result) {
  if (auto warn = isSyncAccessWarning(err)) {
    rep.Event(syncWarningJSON(resource, warn->Status, warn->Reason, warn->Message) + "\n");
    result.Warn = Error(syncFormat("skipped %s: %s", std::string(resource).c_str(), warn->Reason.c_str()));
  } else {
    rep.Event(syncErrorJSON(resource, err) + "\n");
    result.Err = Error::Wrap("fetching " + std::string(resource), err);
  }
}

// A page of `n` items of which none, or some, had an id: every page that
// stored none, and the first with some missing unless one was reported.
void reportPageAnomalies(Reporter& rep, std::string_view resource, int64_t n, const SyncBatchOutcome& batch,
                         bool& anomalyReported) {
  const std::string res(resource);
  const char* r = res.c_str();
  if (batch.stored == 0) {
    OJ j = event("sync_anomaly", resource);
    j["consumed"] = n;
    j["stored"] = 0;
    j["reason"] = "all_items_failed_id_extraction";
    rep.Either(eventLine(j),
               syncFormat("warning: %s returned %lld items but stored 0 — the local store will "
                          "be empty for this resource. Likely cause: scalar item shape rather "
                          "than objects with extractable IDs.\n",
                          r, static_cast<long long>(n)));
    anomalyReported = true;
  } else if (batch.missing_id >= 1 && !anomalyReported) {
    OJ j = event("sync_anomaly", resource);
    j["consumed"] = n;
    j["stored"] = static_cast<int64_t>(batch.stored);
    j["count"] = static_cast<int64_t>(batch.missing_id);
    j["reason"] = "primary_key_unresolved";
    rep.Either(eventLine(j),
               syncFormat("\nwarning: %s had %d item(s) on this page with no extractable primary "
                          "key — those rows were dropped silently. Annotate the spec with "
                          "x-resource-id to fix.\n",
                          r, batch.missing_id));
    anomalyReported = true;
  }
}

// The stored total so far, with the limiter's rate when it has one.
void reportProgress(Reporter& rep, std::string_view resource, int64_t stored, double rate) {
  const std::string res(resource);
  const char* r = res.c_str();
  OJ progress = event("sync_progress", resource);
  progress["fetched"] = stored;
  if (rate > 0) {
    // The rate keeps its one decimal ("10.0"), written as that number text.
    progress["rate_rps"] = OJ(jsontext::MakeNumberText(syncFormat("%.1f", rate)));
    rep.Either(eventLine(progress),
               syncFormat("\r  %s: %lld synced [%.1f req/s]", r, static_cast<long long>(stored), rate));
  } else {
    rep.Either(eventLine(progress), syncFormat("\r  %s: %lld synced", r, static_cast<long long>(stored)));
  }
}

// The service handed out a next cursor this run followed before.
void reportStuck(Reporter& rep, std::string_view resource) {
  const std::string res(resource);
  OJ j = event("sync_warning", resource);
  j["reason"] = "stuck_pagination";
  j["message"] = "API returned the same next cursor across two pages for resource " + res +
                 "; aborting to prevent budget waste.";
  rep.Either(eventLine(j),
             syncFormat("\n  %s: API returned the same next cursor across two pages; aborting "
                        "to prevent budget waste.\n",
                        res.c_str()));
}

// The page cap is reached while another page exists.
void reportCapHit(Reporter& rep, std::string_view resource, int pageCap, int64_t stored) {
  OJ j = event("sync_warning", resource);
  j["reason"] = "max_pages_cap_hit";
  j["message"] = syncFormat(
      "reached --max-pages cap of %d; data may be truncated. Re-run with --max-pages 0 "
      "(unlimited) or higher to verify.",
      pageCap);
  rep.Either(eventLine(j), syncFormat("\n  %s: reached --max-pages limit (%d pages, %lld items)\n",
                                      std::string(resource).c_str(), pageCap, static_cast<long long>(stored)));
}

// Items with ids were consumed, yet nothing was stored.
void reportStoredNothing(Reporter& rep, std::string_view resource, int64_t consumed, int64_t missing) {
  OJ j = event("sync_anomaly", resource);
  j["consumed"] = consumed;
  j["stored"] = 0;
  j["extract_failures"] = missing;
  j["reason"] = "stored_count_zero_after_extraction";
  rep.Either(eventLine(j),
             syncFormat("\nwarning: %s consumed %lld items, extracted %lld primary keys, but "
                        "stored 0 rows — extraction succeeded yet nothing landed. Investigate FTS "
                        "triggers / transaction rollback / encoding.\n",
                        std::string(resource).c_str(), static_cast<long long>(consumed),
                        static_cast<long long>(consumed - missing)));
}

}  // namespace

syncResult syncResource(const cliutil::Context& ctx, syncGetter& getter, store::Store& st,
                        std::string_view resource, const syncResourceOptions& options) {
  const syncLoopHooks& hooks = options.hooks;
  const bool full = options.full;
  const int pageCap = options.pageCap;
  auto now = hooks.now ? hooks.now : [] { return std::chrono::steady_clock::now(); };
  const auto start = now();
  Reporter rep(options.out, hooks.errOut != nullptr ? hooks.errOut : &command::Stderr(),
               hooks.textMode);
  const std::string res(resource);
  const char* r = res.c_str();

  syncResult result;
  result.Resource = res;
  auto finish = [&](syncResult& out) -> syncResult {
    out.Duration = now() - start;
    return out;
  };

  rep.Event(eventLine(event("sync_start", resource)));
  // A resource with no path is an error of its own; the other resources go on.
  auto path = syncResourcePath(resource);
  if (!path.ok()) {
    result.Err = path.error();
    return finish(result);
  }
  resumePoint resumed = readCheckpoint(st, resource, full);
  std::string& cursor = resumed.cursor;
  // A since time (--since, else the last run) cannot narrow these endpoints:
  // it is reported, and every page is fetched.
  std::string since = options.since;
  if (since.empty() && !full && resumed.lastSynced) since = textfmt::FormatRFC3339(*resumed.lastSynced);
  if (!since.empty()) reportNotIncremental(rep, resource);
  // Pages until the answer has no next cursor, the page cap is reached, or
  // the service gives a next cursor that was followed before in this run.
  const bool paginated = resource == kPaginatedResource;
  syncCursorMemory followed(options.rememberedCursors, options.recentCursors);
  int64_t stored = 0, consumed = 0, missing = 0;
  int pages = 0;
  bool anomalyReported = false;
  std::string keptCursor;

  for (;;) {
    auto answer = getter.Get(ctx, *path, pageQuery(resource, paginated, cursor, options.params));
    // A failed page ends this resource with what was stored so far.
    if (!answer.ok()) {
      result.Count = stored;
      failPage(rep, resource, answer.error(), result);
      return finish(result);
    }
    if (answer->dry_run) {
      rep.Event(eventLine(event("sync_dryrun", resource)));
      result.Count = 0;
      return finish(result);
    }
    const std::string text = answer->body();
    // The items of the page, wherever the envelope keeps them.
    PageItems page = extractPageItems(text, "page");
    if (page.items.empty()) {
      if (!text.empty() && !jsontext::Valid(text)) {
        // A 200 answer that is not JSON is reported, never stored.
        OJ j = event("sync_anomaly", resource);
        j["reason"] = "non_json_200_body";
        rep.Either(eventLine(j),
                   syncFormat("\nwarning: %s returned a 200 response with a non-JSON body; no rows "
                            "were stored.\n",
                            r));
      } else if (!isEmptyPageResponse(text)) {
        // A single object answer is stored as one record.
        if (Error err = upsertSingleObject(st, resource, text)) {
          rep.Event(syncErrorJSON(resource, err) + "\n");
          result.Err = err;
          result.Count = stored;
          return finish(result);
        }
        stored += 1;
      }
      break;
    }
    // The page's items are stored in one batch.
    const int64_t n = static_cast<int64_t>(page.items.size());
    SyncBatchOutcome batch = upsertResourceBatch(st, resource, page.items);
    if (batch.error) {
      rep.Event(syncErrorJSON(resource, batch.error) + "\n");
      result.Err = Error::Wrap("upserting batch for " + res, batch.error);
      result.Count = stored;
      return finish(result);
    }
    consumed += n;
    missing += batch.missing_id;
    reportPageAnomalies(rep, resource, n, batch, anomalyReported);
    if (paginated && page.next_cursor.empty() && n >= kPageSize) {
      auto [hasMore, found] = pageExplicitHasMore(text);
      if (!found || hasMore) {
        emitSyncMissingPaginationCursorWarning(rep.out(), rep.text(), resource, rep.err());
      }
    }
    stored += batch.stored;
    pages += 1;
    reportProgress(rep, resource, stored, getter.RateLimit());
    const bool fullNext = paginated && page.has_more && n >= kPageSize && !page.next_cursor.empty();
    if (pageCap <= 0 || pages < pageCap) {
      if (!page.next_cursor.empty() && followed.Seen(page.next_cursor)) {
        reportStuck(rep, resource);
        break;
      }
      if (fullNext) {
        cursor = page.next_cursor;
        if (Error err = st.SaveSyncState(resource, cursor, stored)) {
          (void)rep.err()->Write(syncFormat("\nwarning: failed to save sync state for %s: %s\n", r,
                                          err.message().c_str()));
        }
        followed.Remember(page.next_cursor);
        continue;
      }
      break;
    }
    // The page cap is reached.
    if (fullNext && page.next_cursor != cursor && !options.latestOnly) {
      reportCapHit(rep, resource, pageCap, stored);
      keptCursor = page.next_cursor;
    }
    break;
  }

  // The cursor and count are kept for the next run.
  (void)st.SaveSyncState(resource, keptCursor, stored);
  if (consumed > 0 && stored == 0 && missing < consumed) reportStoredNothing(rep, resource, consumed, missing);
  const auto elapsed = now() - start;
  OJ complete = event("sync_complete", resource);
  complete["total"] = stored;
  complete["duration_ms"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  rep.Event(eventLine(complete));
  result.Count = stored;
  return finish(result);
}

}  // namespace kelvrin::localdata
