// `kelvrin sync`: options, the worker pool and the exit policy.
#include "internal/localdata/sync.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cliutil/verify.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/sync_loop.h"
#include "internal/output/terminal.h"
#include "internal/store/store.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

// Filled by the flags bound in newSyncCmdWithHooks before run is called. The parser writes into
// the fields, and runSync reads them only through a const reference.
struct syncOptions {
  std::vector<std::string> resources;
  bool full = false;
  std::string since;
  // Anything below 1 is replaced by 4 in runSync, so 0 or a negative value never stops the pool
  // from starting.
  int concurrency = 4;
  std::string db;
  // 0 means no cap, because the page loop stops on the cap only when pageCap is above 0. runSync
  // may override this value for KELVRIN_DOGFOOD or --latest-only.
  int maxPages = 0;
  bool latestOnly = false;
  bool strict = false;
  std::vector<std::string> params;
  // Raw resource:key=value strings. parseSyncUserParams splits them into
  // syncUserParams::perResource.
  std::vector<std::string> resourceParams;
  std::vector<std::string> globalParams;
};

// A bounded first-in first-out queue that can be closed.
template <typename T>
class Channel {
 public:
  // Clamped to at least 1, because with a capacity of 0 the wait in Send could never end.
  explicit Channel(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  void Send(T value) {
    std::unique_lock lock(mu_);
    // Blocks the sender while the queue is full. runSync sizes both queues to the number of
    // resources, so its sends never wait here.
    cv_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    // One condition variable serves both full-queue senders and empty-queue receivers. notify_all
    // therefore wakes both kinds, and each rechecks its own predicate.
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // False once the queue is closed and empty.
  bool Receive(T& out) {
    std::unique_lock lock(mu_);
    // Wakes on an item or on Close. After Close, the items already queued are still handed out one
    // by one before false is returned.
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

// One Write at a time, so event lines of different workers never mix.
class LockedWriter : public command::Writer {
 public:
  explicit LockedWriter(command::Writer& w) : w_(w) {}
  using command::Writer::Write;
  // Every write path below takes the same mutex, so a JSON event line from one worker is written
  // whole before another worker's line starts.
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    return w_.Write(bytes);
  }
  int fd() const override { return w_.fd(); }
  bool terminal() const override { return w_.terminal(); }
  // Holds the lock for the whole draw, not just for one write, so a multi-part draw is not
  // interleaved with other workers' lines.
  Error ForEachSink(const std::function<Error(command::Writer&)>& draw) override {
    std::lock_guard lock(mu_);
    return w_.ForEachSink(draw);
  }

 protected:
  Error WriteText(const command::Text& text) override {
    std::lock_guard lock(mu_);
    return w_.Write(text);
  }

 private:
  command::Writer& w_;
  std::mutex mu_;
};

constexpr char kSyncLong[] =
    "Sync fetches API data into the local SQLite database so that it can be searched\n"
    "and analysed offline. Each resource keeps a checkpoint: an interrupted or capped\n"
    "sync resumes where it stopped, and --full starts over.\n"
    "\n"
    "After a sync, 'kelvrin search' gives full-text search over everything stored,\n"
    "and 'kelvrin analytics' counts and groups it.\n"
    "\n"
    "Exit codes & warnings:\n"
    "  Resources the API denies (HTTP 403, or HTTP 400 with an access-policy body)\n"
    "  are warnings, not failures: each is emitted as a sync_warning line with its\n"
    "  status, reason and message, and a final sync_summary line aggregates them.\n"
    "  The exit status is 0 when at least one resource synced and no critical\n"
    "  resource failed; tolerated failures emit an exit_policy_default_changed\n"
    "  warning. --strict makes any per-resource failure fatal. A run in which every\n"
    "  selected resource failed always exits non-zero.\n"
    "\n"
    "Resource scoping:\n"
    "  --resources limits the run to the named resources. Naming a parent resource\n"
    "  would also run its parent-keyed dependent resources (fetched per parent id);\n"
    "  none of this API's sync resources has dependents.";

constexpr char kSyncExample[] =
    "  # Sync every resource\n"
    "  kelvrin sync\n"
    "\n"
    "  # Sync only some resources\n"
    "  kelvrin sync --resources channels,messages\n"
    "\n"
    "  # Full resync, ignoring checkpoints\n"
    "  kelvrin sync --full\n"
    "\n"
    "  # Incremental sync of the last 7 days\n"
    "  kelvrin sync --since 7d\n"
    "\n"
    "  # More parallel workers\n"
    "  kelvrin sync --concurrency 8\n"
    "\n"
    "  # Refresh only the newest page of each resource\n"
    "  kelvrin sync --latest-only";

// What the resources of a run came to.
struct syncTally {
  // Each result lands in exactly one of these counts: errored when Err is set, warned when only
  // Warn is set, and successes otherwise.
  int errored = 0, warned = 0, successes = 0;
  // Only successful results add their Count. For example, apps storing 50 and reports failing
  // after 100 rows gives total 50.
  int64_t total = 0;
  // The first failure for a placeholder credential.
  Error placeholder;
};

// Results arrive as resources finish; failures are counted and reported.
syncTally collectResults(Channel<syncResult>& results, bool textMode, command::Writer& errOut) {
  syncTally t;
  syncResult r;
  // Runs on the calling thread until the results queue is closed and drained. Results arrive in
  // completion order, not in the order the resources were queued.
  while (results.Receive(r)) {
    // Err takes precedence over Warn when deciding how a result is counted and printed.
    if (r.Err) {
      ++t.errored;
      if (textMode) {
        (void)errOut.Write("  " + r.Resource + ": error: " +
                           textfmt::ErrorText(r.Err, errOut.terminal()) + "\n");
      }
      // Keeps only the first placeholder-credential error. syncExitStatus later turns it into the
      // exit status ahead of every other rule.
      if (!t.placeholder && r.Err.Is(client::ErrAuthPlaceholderCredential())) t.placeholder = r.Err;
    } else if (r.Warn) {
      ++t.warned;
      if (textMode) {
        (void)errOut.Write("  " + r.Resource + ": warning: " +
                           textfmt::ErrorText(r.Warn, errOut.terminal()) + "\n");
      }
    } else {
      ++t.successes;
      t.total += r.Count;
      if (textMode) {
        (void)errOut.Write(syncFormat("  %s: %lld synced (done)\n", r.Resource.c_str(),
                                    static_cast<long long>(r.Count)));
      }
    }
  }
  return t;
}

// The summary line: text on standard error, or the sync_summary event.
void reportSummary(const syncTally& t, std::chrono::steady_clock::duration elapsed, bool textMode,
                   command::Writer& errOut, command::Writer& out) {
  // The resource count is derived from the tally rather than the selected names, so every result
  // counts once, including unknown names that failed.
  const int resources = t.errored + t.warned + t.successes;
  if (textMode) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    // The "warned" part appears only when something was skipped. For example, 3 successes and 1
    // warning prints "across 4 resources (1 warned, ...)".
    if (t.warned >= 1) {
      (void)errOut.Write(syncFormat("Sync complete: %lld records across %d resources (%d warned, %.1fs)\n",
                                  static_cast<long long>(t.total), resources, t.warned, secs));
    } else {
      (void)errOut.Write(syncFormat("Sync complete: %lld records across %d resources (%.1fs)\n",
                                  static_cast<long long>(t.total), resources, secs));
    }
  } else {
    jsontext::OrderedJson summary = jsontext::OrderedJson::object();
    summary["event"] = "sync_summary";
    summary["total_records"] = static_cast<int64_t>(t.total);
    summary["resources"] = static_cast<int64_t>(resources);
    summary["success"] = static_cast<int64_t>(t.successes);
    summary["warned"] = static_cast<int64_t>(t.warned);
    summary["errored"] = static_cast<int64_t>(t.errored);
    // Truncated to whole milliseconds, so an elapsed time of 1.2345 s is reported as 1234.
    summary["duration_ms"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    (void)out.Write(eventLine(summary));
  }
}

// The exit status: a placeholder failure, --strict, or nothing synced at
// all; failures beside successes are only warned about.
Error syncExitStatus(const syncTally& t, bool strict, bool textMode, cmdcore::rootFlags& flags,
                     command::Writer& errOut, command::Writer& out) {
  const int errored = t.errored, warned = t.warned, successes = t.successes;
  // Checked first, so a placeholder credential decides the exit status even alongside successes or
  // --strict.
  if (t.placeholder) return cmdcore::classifyAPIError(t.placeholder, &flags);
  // --strict fails on any error, even when other resources synced.
  if (strict && errored >= 1) return Error(syncFormat("%d resource(s) failed to sync", errored));
  // Nothing synced and everything was denied. This gives the access message, for example "2
  // resource(s) skipped due to insufficient access".
  if (successes == 0 && warned >= 1 && errored == 0) {
    return Error(syncFormat("%d resource(s) skipped due to insufficient access", warned));
  }
  // Nothing synced and at least one failure (warnings may also be present). The run exits non-zero
  // with the failure count.
  if (successes == 0 && errored >= 1) return Error(syncFormat("%d resource(s) failed to sync", errored));
  // Some failures alongside at least one success only produce a warning. For example, 3 successes
  // and 1 error still return success after the warning.
  if (successes >= 1 && errored >= 1) {
    if (textMode) {
      (void)errOut.Write(syncFormat(
          "warning: %d resource(s) failed but exit code is 0 because the new default treats "
          "non-critical failures as warnings. Pass --strict to restore the old behavior, or "
          "annotate critical resources with x-critical: true.\n",
          errored));
    } else {
      jsontext::OrderedJson warning = jsontext::OrderedJson::object();
      warning["event"] = "sync_warning";
      warning["reason"] = "exit_policy_default_changed";
      warning["errored"] = static_cast<int64_t>(errored);
      warning["message"] = syncFormat(
          "%d resource(s) failed but exit code is 0 because the new default treats "
          "non-critical failures as warnings. Pass --strict to restore the old behavior, or "
          "annotate critical resources with x-critical: true. See CHANGELOG.",
          errored);
      (void)out.Write(eventLine(warning));
    }
  }
  // Reached when there were no errors, or when there were errors but at least one success and no
  // --strict.
  return Error();
}

Error runSync(command::Command& cmd, cmdcore::rootFlags& flags, const syncOptions& o,
              const syncRunHooks& hooks) {
  // Parameters from the command line are checked before anything else happens.
  auto userParams = parseSyncUserParams(o.params, o.resourceParams, o.globalParams);
  // Malformed parameters are a usage error returned before any client is built or any database is
  // opened.
  if (!userParams.ok()) return cmdcore::usageErr(userParams.error());
  // A fresh client: sync never reads the response cache; KELVRIN_VERIFY=1 sends nothing.
  auto made = hooks.newClient ? hooks.newClient() : flags.newClient();
  if (!made.ok()) return made.error();
  client::Client c = std::move(*made);
  // The cache is turned off on this run's client copy; each job's tier-bound copy is made from
  // this client.
  c.NoCache = true;
  const bool verify = cliutil::IsVerifyEnv(flags.env);
  // In verify mode each request is a dry run. The page loop then emits sync_dryrun and returns a
  // count of 0 for every resource.
  if (verify) c.DryRun = true;
  const std::string dbPath = o.db.empty() ? defaultDBPath("kelvrin", flags.env) : o.db;
  cliutil::Context ctx;
  store::Options storeOptions;
  storeOptions.batch_writer = true;
  // The whole run shares one store opened with the batch writer, and every worker uses it.
  auto opened = store::Store::OpenWithContext(ctx, dbPath, storeOptions);
  if (!opened.ok()) return Error::Wrap("opening local database", opened.error());
  std::unique_ptr<store::Store> st = std::move(*opened);
  // Every resource unless some are named.
  std::vector<std::string> names = o.resources;
  // An empty --resources selects all four resources. Unknown names are not rejected here;
  // syncResourcePath fails only that resource, and the other resources go on.
  if (names.empty()) names = syncResourceNames();
  // Per-resource parameters are checked against every known resource, not just the selected ones.
  // A parameter for an unselected resource is therefore accepted and unused.
  if (Error err = validateResourceNames(*userParams, syncResourceNames())) return cmdcore::usageErr(err);
  // --full forgets the named resources' cursors.
  if (o.full) {
    // Clears the cursor and count for each selected resource. Failures are ignored, leaving the
    // page loop to read whatever state remains.
    for (const auto& name : names) (void)st->SaveSyncState(name, "", 0);
  }
  // KELVRIN_DOGFOOD=1 caps pages at 10 unless --max-pages is given.
  int pageCap = o.maxPages;
  // The check is on whether the flag was given, not on its value. An explicit --max-pages 0 under
  // KELVRIN_DOGFOOD stays unlimited.
  if (cliutil::IsDogfoodEnv(flags.env) && !cmd.Flags().Changed("max-pages")) pageCap = 10;
  // --latest-only fetches the first page only, from a forgotten cursor.
  const bool textMode = flags.humanFriendly;
  command::Writer& errOut = cmd.ErrOrStderr();
  // --since wins: with both flags set, latestOnly is false, so neither the one-page cap nor the
  // cursor reset applies.
  const bool latestOnly = o.latestOnly && o.since.empty();
  if (latestOnly) {
    pageCap = 1;
    for (const auto& name : names) {
      auto state = st->GetSyncState(name);
      // Resets only states that hold a cursor, so the first page fetched is the head of the
      // resource. The stored count is reset too.
      if (state.ok() && !state->cursor.empty()) (void)st->SaveSyncState(name, "", 0);
    }
  } else if (o.latestOnly && textMode) {
    (void)errOut.Write(
        "warning: --latest-only ignored because --since is set; --since takes precedence\n");
  }
  // --since: a duration back from now or a date, sent as RFC 3339.
  std::string since;
  if (!o.since.empty()) {
    // The hooks clock lets tests fix "now". For example, "7d" resolves to seven days before it.
    auto t = parseSinceDuration(o.since, hooks.now ? hooks.now() : std::chrono::system_clock::now());
    if (!t.ok()) {
      return Error::WithCause(
          "invalid --since value " + textfmt::Quote(o.since) + ": " + t.error().message(),
          t.error());
    }
    since = textfmt::FormatRFC3339(*t);
  }
  // Workers: --concurrency (4 by default); one under KELVRIN_VERIFY.
  int workers = o.concurrency < 1 ? 4 : o.concurrency;
  if (verify) workers = 1;
  if (hooks.onWorkers) hooks.onWorkers(workers);

  // Each worker syncs resources from the queue until it is empty.
  auto steadyNow = hooks.steadyNow ? hooks.steadyNow : [] { return std::chrono::steady_clock::now(); };
  const auto start = steadyNow();
  // Workers share standard output, so their event lines go through the locked writer.
  LockedWriter out(cmd.OutOrStdout());
  // One options value is shared read-only by all workers. params points at userParams, which
  // outlives every worker because the pool is joined before runSync returns.
  const syncResourceOptions jobOptions{.since = since,
                                       .full = o.full,
                                       .pageCap = pageCap,
                                       .latestOnly = latestOnly,
                                       .params = &*userParams,
                                       .out = &out,
                                       .hooks = {.textMode = textMode, .errOut = &errOut, .now = steadyNow}};
  // Capacity equals the number of names, so all names are queued without blocking before any
  // worker starts taking them.
  Channel<std::string> jobs(names.size());
  // Each name yields exactly one result, so workers never block on Send even if collecting is
  // slow.
  Channel<syncResult> results(names.size());
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    // Captures by reference: the client, store, context, options and queues all stay alive because
    // the closer joins every worker before runSync goes on.
    pool.emplace_back([&] {
      std::string name;
      while (jobs.Receive(name)) {
        // Each job gets its own copy of the client bound to the resource's tier, so the shared
        // client c is never changed by a worker.
        client::Client bound = syncClientForResource(c, name);
        std::unique_ptr<syncGetter> getter =
            hooks.getter ? hooks.getter(bound, name) : std::make_unique<clientSyncGetter>(bound);
        results.Send(syncResource(ctx, *getter, *st, name, jobOptions));
      }
    });
  }
  for (const auto& name : names) jobs.Send(name);
  // Closing lets each worker's Receive return false once the queue is drained, which ends its
  // loop.
  jobs.Close();
  // The results queue can be closed only after the last worker has sent. Joining on a separate
  // thread lets the main thread print results as they arrive.
  std::thread closer_task([&] {
    for (auto& t : pool) t.join();
    results.Close();
  });

  syncTally tally = collectResults(results, textMode, errOut);
  // After this join every worker has finished, so the store and the shared writers are no longer
  // in use by other threads.
  closer_task.join();
  // The log a sync wrote goes into the database now, and the file is cut to
  // nothing, instead of staying on disk until the next writing command.
  (void)st->CheckpointAndTruncate();

  // The elapsed time covers the workers, the collecting and the database checkpoint.
  reportSummary(tally, steadyNow() - start, textMode, errOut, out);
  return syncExitStatus(tally, o.strict, textMode, flags, errOut, out);
}

}  // namespace

// Built once on first use. This order is the order in which a default run queues resources, though
// workers may finish them in any order.
const std::vector<std::string>& syncResourceNames() {
  static const std::vector<std::string> names = {"apps", "publisher-offers", "reports",
                                                 "reports-report"};
  return names;
}

// For example, "apps" gives "client", and an unknown word gives "", which syncClientForResource
// treats as no tier.
std::string_view syncResourceTier(std::string_view resource) {
  if (resource == "apps") return "client";
  if (resource == "publisher-offers" || resource == "reports" || resource == "reports-report") {
    return "s2s";
  }
  return "";
}

Result<syncParamMap> parseSyncKVFlags(const std::vector<std::string>& values,
                                      std::string_view flagName) {
  syncParamMap out;
  for (const auto& v : values) {
    size_t eq = v.find('=');
    // Splits at the first '='. "=x" is rejected because its key is empty, while "k=" gives k an
    // empty value.
    if (eq == std::string::npos || eq == 0) {
      return Error("invalid " + std::string(flagName) + " " + textfmt::Quote(v) +
                   ": expected key=value");
    }
    // The value keeps any later '=', so "a=b=c" maps a to "b=c". A repeated key keeps its last
    // value.
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

Result<syncUserParams> parseSyncUserParams(const std::vector<std::string>& params,
                                           const std::vector<std::string>& resourceParams,
                                           const std::vector<std::string>& globalParams) {
  syncUserParams out;
  auto flat = parseSyncKVFlags(params, "--param");
  if (!flat.ok()) return flat.error();
  out.flatGlobal = std::move(*flat);
  auto global = parseSyncKVFlags(globalParams, "--global-param");
  if (!global.ok()) return global.error();
  out.trueGlobal = std::move(*global);
  for (const auto& v : resourceParams) {
    size_t colon = v.find(':');
    // The '=' is searched only after the colon. For example, "reports:per_page=50" gives resource
    // "reports", key "per_page" and value "50".
    size_t eq = colon == std::string::npos ? std::string::npos : v.find('=', colon + 1);
    // Rejects a missing colon, an empty resource, a missing '=' or an empty key. An empty value is
    // accepted.
    if (colon == std::string::npos || colon == 0 || eq == std::string::npos || eq == colon + 1) {
      return Error("invalid --resource-param " + textfmt::Quote(v) +
                   ": expected resource:key=value");
    }
    out.perResource[v.substr(0, colon)][v.substr(colon + 1, eq - colon - 1)] = v.substr(eq + 1);
  }
  return out;
}

Error validateResourceNames(const syncUserParams& params, const std::vector<std::string>& known) {
  std::set<std::string> unknown;
  // Only per-resource parameters name a resource; flat and global parameters are not checked here.
  for (const auto& [word, _] : params.perResource) {
    if (std::find(known.begin(), known.end(), word) == known.end()) unknown.insert(word);
  }
  if (unknown.empty()) return Error();
  std::string bad, all;
  // The std::set lists unknown words sorted and without duplicates. Known words keep the order
  // they were given in.
  for (const auto& w : unknown) bad += (bad.empty() ? "" : ", ") + w;
  for (const auto& w : known) all += (all.empty() ? "" : ", ") + w;
  return Error("--resource-param references unknown resource(s): " + bad + " (known: " + all + ")");
}

Result<std::chrono::system_clock::time_point> parseSinceDuration(
    std::string_view text, std::chrono::system_clock::time_point now) {
  // Compiled once and shared by all calls. Only a lower-case unit is matched, so "7D" is rejected.
  static const RE2 pattern(R"(^(\d+)([dhwm])$)");
  // Surrounding whitespace is ignored, so " 24h " parses as 24 hours.
  std::string trimmed(strings::TrimSpace(text));
  std::string digits, unit;
  if (!RE2::FullMatch(trimmed, pattern, &digits, &unit)) {
    return Error("expected format like 7d, 24h, 1w, or 30m");
  }
  // The regex guarantees digits only, so an error here comes from ParseInt itself.
  auto n = textfmt::ParseInt(digits);
  if (!n.ok()) return n.error();
  using std::chrono::hours;
  using std::chrono::minutes;
  int64_t perUnit = 60;  // minutes per unit
  // The unit is a number of minutes: 'm' falls to the default case as 1 minute per unit.
  switch (unit[0]) {
    case 'd': perUnit = 24 * 60; break;
    case 'h': perUnit = 60; break;
    case 'w': perUnit = 7 * 24 * 60; break;
    default: perUnit = 1; break;
  }
  // Longer ago than any synced record: a century, so that the minutes fit
  // the clock's nanoseconds and the subtraction cannot overflow.
  constexpr int64_t kMaxMinutes = int64_t{100} * 366 * 24 * 60;
  // The comparison divides instead of multiplying, so the product is never formed when it would
  // pass the century cap. For example, "7d" gives 7 × 1440 = 10080 minutes, while "1000000w"
  // exceeds 52704000 / 10080 = 5228 and is clamped to 52704000 minutes.
  int64_t total = *n > kMaxMinutes / perUnit ? kMaxMinutes : *n * perUnit;
  return now - minutes(total);
}

client::Client syncClientForResource(const client::Client& c, std::string_view resource) {
  std::string_view tier = syncResourceTier(resource);
  if (tier.empty()) return c;
  return c.WithTier(tier);
}

std::unique_ptr<command::Command> newSyncCmd(cmdcore::rootFlags& flags) {
  // Empty hooks make the run use the real client, the system clocks and the default getter.
  return newSyncCmdWithHooks(flags, std::make_shared<syncRunHooks>());
}

std::unique_ptr<command::Command> newSyncCmdWithHooks(cmdcore::rootFlags& flags,
                                                      std::shared_ptr<syncRunHooks> hooks) {
  // Shared by the flag bindings and the run lambda, so the parsed values stay alive as long as the
  // command.
  auto o = std::make_shared<syncOptions>();
  auto cmd = std::make_unique<command::Command>("sync");
  cmd->short_help = "Sync API data to local SQLite for offline search and analysis";
  cmd->long_help = kSyncLong;
  cmd->example = kSyncExample;
  cmd->args = command::NoArgs();
  auto& f = cmd->Flags();
  f.StringSliceVar(&o->resources, "resources", {},
                   "Comma-separated resource types to sync. Naming a parent also runs its "
                   "parent-keyed dependents (see Long help for scoping).");
  f.BoolVar(&o->full, "full", false, "Full resync (ignore previous checkpoint)");
  f.StringVar(&o->since, "since", "", "Incremental sync duration (e.g. 7d, 24h, 1w, 30m)");
  f.IntVar(&o->concurrency, "concurrency", 4, "Number of parallel sync workers");
  f.StringVar(&o->db, "db", "", "Database path (default: ~/.local/share/kelvrin/data.db)");
  f.IntVar(&o->maxPages, "max-pages", 0,
           "Maximum pages to fetch per resource (0 = unlimited; cap-hit emits a sync_warning "
           "event)");
  f.BoolVar(&o->latestOnly, "latest-only", false,
            "Refresh head of each resource only; clears resume cursor and caps pages at 1. "
            "Mutually exclusive with --since (--since wins).");
  f.BoolVar(&o->strict, "strict", false,
            "Exit non-zero on any per-resource failure (default: only critical failures or "
            "all-resource failure exit non-zero).");
  f.StringArrayVar(&o->params, "param", {},
                   "Extra query param to inject into flat-list sync requests (repeatable, "
                   "key=value). Skipped on path-scoped dependent requests so a top-level scope "
                   "like workspace=<id> does not double up on /parents/<id>/children calls. Use "
                   "--global-param to inject everywhere. Avoid pagination keys "
                   "(limit/since/cursor) — overriding them corrupts resume state.");
  f.StringArrayVar(&o->resourceParams, "resource-param", {},
                   "Per-resource extra query param (repeatable, resource:key=value). Wins over "
                   "--param and --global-param when keys conflict.");
  f.StringArrayVar(&o->globalParams, "global-param", {},
                   "Extra query param to inject into every sync request including dependent "
                   "path-scoped calls (repeatable, key=value). Use when an API requires a scope "
                   "on every call regardless of path nesting.");
  // flags is captured by reference and must outlive the command. o and hooks are held through the
  // shared pointers.
  cmd->run = [&flags, o, hooks](command::Command& c, const std::vector<std::string>&) {
    return runSync(c, flags, *o, *hooks);
  };
  return cmd;
}

}  // namespace kelvrin::localdata
