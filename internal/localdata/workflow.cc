// `kelvrin workflow archive` and `kelvrin workflow status`.
#include "internal/localdata/workflow.h"

#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"
#include "internal/client/client.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/sync.h"
#include "internal/store/store.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

// Passed to syncResource as pageCap for every archive resource, whatever its size.
constexpr int kArchivePageCap = 100;

struct archiveOptions {
  std::string db;
  bool full = false;
};

Result<std::unique_ptr<store::Store>> openStore(const std::string& db, const base::Environment& env) {
  // An empty --db falls back to the default path derived from the environment, so tests can
  // redirect it through env alone.
  const std::string path = db.empty() ? defaultDBPath("kelvrin", env) : db;
  auto opened = store::Store::OpenWithContext(cliutil::Context::Background(), path);
  if (!opened.ok()) return Error::Wrap("opening store", opened.error());
  return std::move(*opened);
}

Error runArchive(command::Command& cmd, cmdcore::rootFlags& flags, const archiveOptions& o,
                 const workflowHooks& hooks) {
  // A test hook replaces client construction; without one the root flags build the client.
  auto made = hooks.newClient ? hooks.newClient() : flags.newClient();
  if (!made.ok()) return made.error();
  client::Client c = std::move(*made);
  c.NoCache = true;
  auto opened = openStore(o.db, flags.env);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<store::Store> st = std::move(*opened);
  // Progress goes to standard error under --json, so the answer stays one document.
  command::Writer& progress = flags.asJSON ? cmd.ErrOrStderr() : cmd.OutOrStdout();
  command::Writer& err = cmd.ErrOrStderr();
  // --full forgets every resource's cursor first.
  if (o.full) {
    // The reset runs for all resources before any fetch, and its errors are ignored. So with
    // --full every cursor is empty afterwards even if a resource's fetch then fails, as
    // ArchiveTextAndFull asserts.
    for (const auto& r : archiveResources()) (void)st->SaveSyncState(r, "", 0);
  }
  // Each archive resource in turn; a failure is reported and the next one goes on.
  cliutil::Context ctx;
  // Only resources that finish without error or warning add to the total. With one success of 3
  // items among four resources, the total is 3.
  int64_t total = 0;
  for (const auto& r : archiveResources()) {
    // Each resource gets its own client derived from the shared one. The test sees tier "client"
    // for apps and "s2s" for reports.
    client::Client bound = syncClientForResource(c, r);
    std::unique_ptr<syncGetter> getter =
        hooks.getter ? hooks.getter(bound, r) : std::make_unique<clientSyncGetter>(bound);
    syncResult res = syncResource(
        ctx, *getter, *st, r,
        {.full = o.full, .pageCap = kArchivePageCap, .out = &progress, .hooks = hooks.loop});
    // An error is reported before a warning, and neither stops the loop or changes the exit
    // status. The command only fails on a store or client setup error or a failed summary write.
    if (res.Err) {
      (void)err.Write("  " + r + ": error: " + res.Err.message() + "\n");
    } else if (res.Warn) {
      (void)err.Write("  " + r + ": warning: " + res.Warn.message() + "\n");
    } else {
      (void)err.Write("  " + r + ": " + std::to_string(res.Count) + " synced\n");
      total += res.Count;
    }
  }
  // The summary.
  const int resources = static_cast<int>(archiveResources().size());
  command::Writer& out = cmd.OutOrStdout();
  if (flags.asJSON) {
    nlohmann::json j = nlohmann::json::object();
    j["resources_synced"] = resources;
    j["store_path"] = st->path();
    // The hook clock makes the timestamp field deterministic in tests.
    j["timestamp"] =
        textfmt::FormatRFC3339(hooks.now ? hooks.now() : std::chrono::system_clock::now());
    j["total_items"] = total;
    return out.Write(jsontext::Encode(j, {.indent = 2}) + "\n");
  }
  (void)out.Write("Archived " + std::to_string(total) + " items across " +
                  std::to_string(resources) + " resources to " + st->path() + "\n");
  return Error();
}

Error runStatus(command::Command& cmd, cmdcore::rootFlags& flags, const std::string& db) {
  auto opened = openStore(db, flags.env);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<store::Store> st = std::move(*opened);
  auto status = st->Status();
  if (!status.ok()) return status.error();
  // Kept read answers are no archived resource type.
  std::erase_if(*status, [](const auto& entry) { return isReadAnswerType(entry.first); });
  command::Writer& out = cmd.OutOrStdout();
  if (flags.asJSON) {
    nlohmann::json j = nlohmann::json::object();
    // The JSON branch comes before the empty check, so an empty store prints "{}" rather than the
    // hint message.
    for (const auto& [type, count] : *status) j[type] = count;
    return out.Write(jsontext::Encode(j, {.indent = 2}) + "\n");
  }
  if (status->empty()) return out.Write("No archived data. Run 'workflow archive' to sync.\n");
  // Type names and the store's path come from the store's file: laid out
  // for each writer on the columns they show there (escaped on a terminal).
  return out.ForEachSink([&status, &st](command::Writer& sink) {
    const bool terminal = sink.terminal();
    std::string text = "Archive Status:\n";
    int64_t total = 0;
    for (const auto& [type, count] : *status) {
      std::string shown = textfmt::Outside(type, terminal);
      size_t width = utf8::DisplayWidth(shown);
      // Pads the display width, not the byte count, to 30 columns and then adds one space.
      // "offers" (6 columns) gets 24 spaces, and a name of 30 or more columns gets none.
      text += "  " + shown + std::string(width < 30 ? 30 - width : 0, ' ') + " " + std::to_string(count) +
              " items\n";
      total += count;
    }
    text += "\n  Total: " + std::to_string(total) + " items\n";
    text += "  Store: " + textfmt::Outside(st->path(), terminal) + "\n";
    return sink.Write(text);
  });
}

}  // namespace

// The one ordered list used for the --full reset, the sync loop and the resources count.
const std::vector<std::string>& archiveResources() {
  static const std::vector<std::string> names = {"apps", "publisher-offers", "reports",
                                                 "reports-report"};
  return names;
}

std::unique_ptr<command::Command> newWorkflowCmd(cmdcore::rootFlags& flags) {
  // Default-constructed hooks leave every function empty, so the real client, getter and clock are
  // used.
  return newWorkflowCmdWithHooks(flags, std::make_shared<workflowHooks>());
}

std::unique_ptr<command::Command> newWorkflowCmdWithHooks(cmdcore::rootFlags& flags,
                                                          std::shared_ptr<workflowHooks> hooks) {
  auto group = std::make_unique<command::Command>("workflow");
  group->short_help = "Compound workflows that combine multiple API operations";
  // Set on the group and on status; archive carries no such annotation.
  group->annotations["mcp:read-only"] = "true";
  group->run = cmdcore::parentNoSubcommandRunE(&flags);

  // Held in a shared_ptr captured by the run lambda, so the addresses bound to --db and --full
  // stay valid after this function returns.
  auto ao = std::make_shared<archiveOptions>();
  auto archive = std::make_unique<command::Command>("archive");
  archive->short_help = "Sync all resources to local store for offline access and search";
  archive->long_help =
      "Archive fetches all syncable resources from the API and stores them in a\n"
      "local SQLite database. Supports incremental sync (only new data since last run)\n"
      "and full resync. After archiving, use 'search' for instant full-text search.";
  archive->example =
      "  kelvrin workflow archive\n"
      "  kelvrin workflow archive --full";
  archive->args = command::NoArgs();
  archive->Flags().StringVar(&ao->db, "db", "",
                             "Database path (default: ~/.local/share/kelvrin/data.db)");
  archive->Flags().BoolVar(&ao->full, "full", false, "Full re-archive (ignore previous sync state)");
  // flags is captured by reference, so the rootFlags passed in must outlive the command tree.
  archive->run = [&flags, ao, hooks](command::Command& c, const std::vector<std::string>&) {
    return runArchive(c, flags, *ao, *hooks);
  };
  group->AddCommand(std::move(archive));

  // Same lifetime arrangement as the archive options: the status --db string lives as long as the
  // run lambda that reads it.
  auto db = std::make_shared<std::string>();
  auto status = std::make_unique<command::Command>("status");
  status->short_help = "Show local archive status and sync state for all resources";
  status->annotations["mcp:read-only"] = "true";
  status->example =
      "  kelvrin workflow status\n"
      "  kelvrin workflow status --json";
  status->args = command::NoArgs();
  status->Flags().StringVar(db.get(), "db", "", "Database path");
  status->run = [&flags, db](command::Command& c, const std::vector<std::string>&) {
    return runStatus(c, flags, *db);
  };
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace kelvrin::localdata
