// `kelvrin search`.
#include "internal/localdata/search.h"

#include <nlohmann/json.hpp>

#include "internal/cmdcore/flags.h"
#include "internal/command/writer.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/provenance.h"
#include "internal/localdata/synchints.h"
#include "internal/output/output.h"
#include "internal/output/terminal.h"
#include "internal/store/store.h"

namespace kelvrin::localdata {

namespace {

// These are the search flags bound to this command. An empty db selects the default path under
// HOME, and a limit of 50 matches the flag's default.
struct searchOptions {
  std::string type;
  int limit = 50;
  std::string db;
};

constexpr char kSearchLong[] =
    "Search data using FTS5 full-text search on locally synced data,\n"
    "or hit the API's search endpoint when available.\n"
    "\n"
    "In auto mode (default): uses the API search endpoint if the API has one,\n"
    "otherwise searches local data. Falls back to local on network failure.\n"
    "In live mode: uses the API search endpoint only.\n"
    "In local mode: searches locally synced data only.";

constexpr char kSearchExample[] =
    "  kelvrin search \"rewards\"\n"
    "  kelvrin search \"rewards\" --data-source local\n"
    "  kelvrin search \"survey\" --type surveys\n"
    "  kelvrin search \"offer\" --json --limit 20";

// A present, non-null value that is a non-blank string or any non-string.
bool identifies(const jsontext::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_string()) return true;
  const std::string& s = it->get_ref<const std::string&>();
  // A value made only of whitespace is blank. Non-strings identify whatever their value, so
  // {"id":false} counts as identifying.
  return s.find_first_not_of(" \t\n\r\v\f") != std::string::npos;
}

// The search needs a query, so with no arguments it prints help. Only args[0] is the query and any
// further words are ignored. The live refusal comes before the store is opened, so no database
// file is created. In auto mode a note is written to stderr and the search continues locally.
Error runSearch(command::Command& cmd, const cmdcore::rootFlags& flags, const searchOptions& o,
                const std::vector<std::string>& args) {
  if (args.empty()) return cmd.Help();
  const std::string& query = args[0];
  // The service has no search endpoint: a live-only search is refused.
  if (flags.dataSource == "live") {
    return Error(
        "this API has no search endpoint. Use --data-source local or --data-source auto to "
        "search locally synced data");
  }
  if (flags.dataSource == "auto") {
    (void)cmd.ErrOrStderr().Write("This API has no search endpoint. Searching local data.\n");
  }
  // The local store: --db, else the default path.
  const std::string dbPath = o.db.empty() ? defaultDBPath("kelvrin", flags.env) : o.db;
  auto opened = store::Store::OpenWithContext(cliutil::Context::Background(), dbPath);
  if (!opened.ok()) {
    return localDatabaseOpenError(opened.error(), "Run 'kelvrin sync' first to populate the local database.");
  }
  std::unique_ptr<store::Store> st = std::move(*opened);
  maybeEmitSyncHints(&cmd, st.get(), o.type, flags.maxAge);
  // One type with --type, else every type.
  std::vector<std::string> results;
  // With --type the store's results are kept as returned, duplicates included. Across all types,
  // identical texts found under several types are kept once, in the order first seen.
  if (!o.type.empty()) {
    auto found = st->Search(query, o.limit, o.type);
    if (!found.ok()) return Error::Wrap("search failed", found.error());
    results = std::move(*found);
  } else {
    auto found = st->Search(query, o.limit);
    if (!found.ok()) return Error::Wrap("search resources_fts failed", found.error());
    for (auto& text : *found) {
      bool seen = false;
      for (const auto& kept : results) {
        if (kept == text) {
          seen = true;
          break;
        }
      }
      if (!seen) results.push_back(std::move(text));
    }
  }
  // The reason is "user_requested" only for the "local" source. The default "auto" source reports
  // "no_search_endpoint".
  Provenance p = localProvenance(
      st.get(), "search", flags.dataSource == "local" ? "user_requested" : "no_search_endpoint");
  return outputSearchResults(cmd, flags, results, o.limit, p);
}

}  // namespace

bool isNilOrEmpty(std::string_view result) {
  // Numbers as text: a number past a double's range hides no record.
  auto decoded = jsontext::DecodeKeepNumbers(result);
  if (!decoded.ok() || !decoded->is_object()) return true;
  const jsontext::Json& object = *decoded;
  for (const char* key : {"title", "name", "identifier", "id"}) {
    if (identifies(object, key)) return false;
  }
  if (auto doc = object.find("document"); doc != object.end() && doc->is_object()) {
    for (const char* key : {"title", "name", "identifier", "id", "slug"}) {
      if (identifies(*doc, key)) return false;
    }
  }
  // A "score" key alone keeps a result even when its value is null, so {"name":" ","score":null}
  // is not empty.
  return !object.contains("score");
}

Error outputSearchResults(command::Command& cmd, const cmdcore::rootFlags& flags,
                          const std::vector<std::string>& results, int limit,
                          const Provenance& p) {
  std::vector<const std::string*> kept;
  for (const auto& r : results) {
    // The limit counts kept results after empty ones are dropped. A limit of 0 prints an empty
    // array, and a negative limit keeps everything.
    if (limit >= 0 && static_cast<int>(kept.size()) >= limit) break;
    if (!isNilOrEmpty(r)) kept.push_back(&r);
  }
  command::Writer& out = cmd.OutOrStdout();
  // JSON is printed whenever --json is set or the output is not a terminal, so piped output is
  // always JSON with provenance.
  if (flags.asJSON || !output::isTerminal(out)) {
    std::string array = "[";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) array += ",";
      array += *kept[i];
    }
    array += "]";
    auto wrapped = wrapWithProvenance(array, p);
    if (!wrapped.ok()) return wrapped.error();
    return output::printOutput(out, *wrapped, true);
  }
  // Only on a terminal does an empty result print a one-line note. It goes to stderr, not stdout.
  if (kept.empty()) {
    return cmd.ErrOrStderr().Write("No results (source: " + p.source + ")\n");
  }
  printProvenance(cmd, static_cast<int>(kept.size()), p);
  for (const std::string* r : kept) {
    // A stored record is outside text: on a terminal every control of it
    // shows escaped (C1 controls and line feeds included), so each record
    // stays on its one line.
    command::Text line;
    line.AppendOutside(*r);
    line += '\n';
    if (Error err = out.Write(line)) return err;
  }
  return Error();
}

std::unique_ptr<command::Command> newSearchCmd(cmdcore::rootFlags& flags) {
  // The options live in a shared_ptr captured by the run callback, so the flag-bound fields
  // outlive this function. The flags are captured by reference and must outlive the command.
  auto o = std::make_shared<searchOptions>();
  auto cmd = std::make_unique<command::Command>("search <query>");
  cmd->short_help = "Full-text search across synced data or live API";
  cmd->long_help = kSearchLong;
  cmd->example = kSearchExample;
  cmd->annotations["mcp:hidden"] = "true";
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().StringVar(&o->type, "type", "", "Filter by resource type");
  cmd->Flags().IntVar(&o->limit, "limit", 50, "Maximum results to return");
  cmd->Flags().StringVar(&o->db, "db", "",
                         "Database path (default: ~/.local/share/kelvrin/data.db)");
  cmd->run = [&flags, o](command::Command& c, const std::vector<std::string>& args) {
    return runSearch(c, flags, *o, args);
  };
  return cmd;
}

}  // namespace kelvrin::localdata
