/*
 * Records free-text feedback about the CLI as one JSON line appended to a per-user ledger under
 * HOME, and can POST the same entry to a configured endpoint. runFeedback builds the entry with
 * newFeedbackEntry and writes it through appendFeedback before any upstream attempt, so a failed
 * POST only produces a warning. Both writing and listing open the ledger through openLedger.
 * runFeedbackList reads the whole file, skips malformed lines and returns the newest entries up to
 * a limit. Environment switches set the endpoint, automatic sending and local-only defaults.
 */
#include "internal/setup/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/client/client.h"
#include "internal/client/http.h"
#include "internal/trustedfs/read_stdin.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/output/output.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::setup {

namespace {

constexpr const char* kLedgerName = "feedback.jsonl";

// Opens the ledger without waiting (a FIFO or a device there never holds a
// command up) where the trusted walk of its path leads: links of this user
// or root are followed (a dotfiles link), a way another user can change
// (their HOME, as sudo without -H runs) is refused, and for a write
// (`append`) the missing folders are made, 0700, each from the folder
// before it. The ledger is then opened relative to the folder the walk
// checked, never through a link, and kept only when it is a regular file
// fit for this user (see Folder::Unfit). Nothing there is
// trustedfs::ErrNoSuchFile.
Result<base::OwnedFd> openLedger(const std::string& path, bool append) {
  using Open = trustedfs::PlaceOptions::Open;
  // For a read, make_folders is 0, so nothing is created; a missing ledger surfaces as an error,
  // which runFeedbackList treats as an empty list.
  auto place = trustedfs::FilePlace::Find(path, {.make_folders = static_cast<mode_t>(append ? 0700 : 0),
                                                 .open = append ? Open::kAppend : Open::kRead,
                                                 .fit = trustedfs::Fit::kNotPlanted,
                                                 .file_mode = 0600});
  if (place.ok()) return std::move(place->file);
  // A folder-creation failure gets its own context, and every other failure passes through
  // WithOwnHomeRemedy.
  if (place.error().Is(trustedfs::ErrFolderNotMade())) return Error::Wrap("creating state dir", place.error());
  return trustedfs::WithOwnHomeRemedy(place.error());
}

// The value is trimmed and lowercased, so " TRUE " is on while "on" or "2" is off.
bool envSwitch(const base::Environment& env, const char* name) {
  std::string v = strings::ToLower(strings::TrimSpace(env.Get(name)));
  return v == "1" || v == "true" || v == "yes";
}

struct feedbackOptions {
  bool fromStdin = false;
  bool send = false;
  bool localOnly = false;
};

Error runFeedback(command::Command& cmd, const cmdcore::rootFlags& flags, const feedbackOptions& o,
                  const std::vector<std::string>& args) {
  // localOnly defaults from KELVRIN_FEEDBACK_LOCAL_ONLY through the flag default, so --send with
  // that variable set is refused before any input is read.
  if (o.send && o.localOnly) return Error("--send cannot be used while KELVRIN_FEEDBACK_LOCAL_ONLY is enabled");
  std::string text;
  if (o.fromStdin) {
    auto in = trustedfs::ReadStdin();
    if (!in) return Error::Wrap("reading stdin", in.error());
    text = *in;
  } else {
    // Arguments are joined with single spaces, so {"too","slow"} becomes "too slow".
    for (size_t i = 0; i < args.size(); i++) text += (i > 0 ? " " : "") + args[i];
  }
  // Whitespace-only text is refused before anything is written.
  if (strings::TrimSpace(text).empty()) return Error("feedback text is empty (pass arguments or --stdin)");

  bool truncated = false;
  FeedbackEntry entry =
      newFeedbackEntry(text, std::chrono::system_clock::now(), flags.env.Get("AGENT_ID"), &truncated);
  // A failed local write stops the command before any upstream attempt.
  if (Error err = appendFeedback(entry, flags.env)) return err;

  nlohmann::ordered_json upstream;
  upstream["sent"] = false;
  std::string endpoint = feedbackEndpoint(flags.env);
  bool sent = false;
  // Sending needs all three: a non-empty endpoint, local-only off, and either --send or auto-send.
  if (!endpoint.empty() && !o.localOnly && (o.send || feedbackAutoSend(flags.env))) {
    if (Error err = postFeedback(endpoint, entry, flags.env.Get("SSL_CERT_FILE"))) {
      (void)cmd.ErrOrStderr().Write("warning: feedback upstream POST failed: " + err.message() + "\n");
      upstream = nlohmann::ordered_json::object();
      upstream["error"] = err.message();
      upstream["sent"] = false;
    } else {
      sent = true;
      upstream = nlohmann::ordered_json::object();
      upstream["endpoint"] = endpoint;
      upstream["sent"] = true;
    }
  }

  if (flags.asJSON) {
    nlohmann::ordered_json out;
    out["entry"] = entry.toJSON();
    out["recorded"] = true;
    out["truncated"] = truncated;
    out["upstream"] = std::move(upstream);
    return flags.printJSON(cmd, out);
  }
  // The count is the byte size of the stored text, after trimming and any truncation.
  command::Text line("feedback recorded locally (" + std::to_string(entry.text.size()) + " chars" +
                     (truncated ? ", truncated" : "") + ")\n");
  if (sent) line += "upstream POST: " + command::Outside(endpoint) + "\n";
  return cmd.OutOrStdout().Write(line);
}

// Lists entries with printJSON whether or not --json is set. The one exception is a missing ledger
// in text mode, which prints nothing and succeeds.
Error runFeedbackList(command::Command& cmd, const cmdcore::rootFlags& flags, int limit) {
  auto path = feedbackFilePath(flags.env);
  if (!path) return path.error();
  auto ledger = openLedger(*path, false);
  if (!ledger.ok()) {
    if (ledger.error().Is(trustedfs::ErrNoSuchFile())) {
      if (flags.asJSON) return flags.printJSON(cmd, nlohmann::json::array());
      return Error();
    }
    return ledger.error();
  }
  std::string data;
  int err = base::ReadAll(ledger->get(), &data);
  if (err != 0) return Error("read " + *path + ": " + base::ErrnoText(err));

  std::vector<nlohmann::ordered_json> entries;
  size_t pos = 0;
  // The data is split on newlines, and a final line without one is still parsed.
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line =
        strings::TrimSpace(std::string_view(data).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? data.size() : nl + 1;
    if (line.empty()) continue;
    auto doc = jsontext::DecodeOrdered(line);
    // Lines that are not JSON objects are skipped without an error.
    if (!doc || !doc->is_object()) continue;
    // Only the entry's own fields, in the entry's order.
    nlohmann::ordered_json e;
    bool ok = true;
    // Each entry is rebuilt in toJSON's key order. A missing field becomes "", except agent_id,
    // which is left out, as is an empty agent_id. Any present field that is not a string drops the
    // whole line.
    for (const char* key : {"text", "cli", "version", "agent_id", "timestamp"}) {
      auto it = doc->find(key);
      if (it == doc->end()) {
        if (std::string_view(key) != "agent_id") e[key] = "";
        continue;
      }
      if (!it->is_string()) {
        ok = false;
        break;
      }
      if (std::string_view(key) == "agent_id" && it->get<std::string>().empty()) continue;
      e[key] = *it;
    }
    if (ok) entries.push_back(std::move(e));
  }
  size_t start = 0;
  // A limit of 0 or less lists everything. With 30 entries and a limit of 20, start is 10, so the
  // newest 20 are listed oldest first.
  if (limit > 0 && static_cast<size_t>(limit) < entries.size()) start = entries.size() - limit;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = start; i < entries.size(); i++) list.push_back(std::move(entries[i]));
  return flags.printJSON(cmd, list);
}

}  // namespace

// agent_id is written only when it is non-empty, and runFeedbackList mirrors this rule when it
// reads entries back.
nlohmann::ordered_json FeedbackEntry::toJSON() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["cli"] = cli;
  j["version"] = version;
  if (!agent_id.empty()) j["agent_id"] = agent_id;
  j["timestamp"] = timestamp;
  return j;
}

Result<std::string> feedbackFilePath(const base::Environment& env) {
  std::string home = config::HomeDir(env);
  // An empty home directory is an error, not a relative path.
  if (home.empty()) return Error::Wrap("resolving home dir", Error("$HOME is not defined"));
  return home + "/.local/share/kelvrin/" + kLedgerName;
}

std::string feedbackEndpoint(const base::Environment& env) {
  // An endpoint made only of spaces counts as unset.
  return std::string(strings::TrimSpace(env.Get("KELVRIN_FEEDBACK_ENDPOINT")));
}
bool feedbackAutoSend(const base::Environment& env) { return envSwitch(env, "KELVRIN_FEEDBACK_AUTO_SEND"); }
bool feedbackLocalOnly(const base::Environment& env) { return envSwitch(env, "KELVRIN_FEEDBACK_LOCAL_ONLY"); }

// The text is trimmed and then cut to kFeedbackMaxBytes bytes, with *truncated set when cutting
// happened. truncated must point to a valid bool. The timestamp is formatted as RFC 3339 with
// nanoseconds.
FeedbackEntry newFeedbackEntry(std::string_view text, std::chrono::system_clock::time_point now,
                               std::string_view agent_id, bool* truncated) {
  FeedbackEntry e;
  std::string_view t = strings::TrimSpace(text);
  *truncated = t.size() > kFeedbackMaxBytes;
  e.text = std::string(*truncated ? t.substr(0, kFeedbackMaxBytes) : t);
  e.version = std::string(buildinfo::Version());
  e.agent_id = std::string(agent_id);
  e.timestamp = textfmt::FormatRFC3339Nano(now);
  return e;
}

Error appendFeedback(const FeedbackEntry& entry, const base::Environment& env) {
  auto path = feedbackFilePath(env);
  if (!path) return path.error();
  auto ledger = openLedger(*path, true);
  if (!ledger.ok()) return Error::Wrap("opening feedback ledger", ledger.error());
  // One write of the whole line, so concurrent writers never interleave.
  std::string line = jsontext::Encode(entry.toJSON()) + "\n";
  Error err;
  if (int e = base::WriteAll(ledger->get(), line); e != 0) err = Error("write " + *path + ": " + base::ErrnoText(e));
  // Release() gives the descriptor up, so the OwnedFd does not close it a second time. A close
  // failure is reported only when the write itself succeeded.
  if (::close(ledger->Release()) != 0 && !err) err = Error("close " + *path + ": " + base::ErrnoText(errno));
  return err;
}

Error postFeedback(std::string_view endpoint, const FeedbackEntry& entry, const std::string& ca_file) {
  client::HttpRequest req;
  req.method = "POST";
  req.url = std::string(endpoint);
  // A URL without a scheme separator is rejected before the destination rule is applied.
  if (req.url.find("://") == std::string::npos) {
    return Error::Wrap("building feedback request", Error("unsupported URL " + textfmt::Quote(endpoint)));
  }
  // The rule of every other request: HTTPS, plain HTTP only to loopback.
  if (Error err = client::validateRequestDestination(req.url)) {
    return Error::Wrap("refusing to send feedback to KELVRIN_FEEDBACK_ENDPOINT", err);
  }
  req.body = jsontext::Encode(entry.toJSON());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "kelvrin/feedback");
  // The POST has a 15-second timeout, and SSL_CERT_FILE is passed as the CA file.
  auto http = client::newHTTPClient(std::chrono::seconds(15), ca_file);
  cliutil::RunContext run;  // Ctrl-C ends the post
  auto resp = http->Do(std::move(req), run.ctx(), 0);
  if (!resp) return Error::Wrap("posting feedback", resp.error());
  // Any status of 400 or above is an error, with the reason text appended when StatusText has one
  // for the code. Lower statuses count as success.
  if (resp->status >= 400) {
    std::string status = std::to_string(resp->status);
    std::string_view reason = textfmt::StatusText(resp->status);
    if (!reason.empty()) status += " " + std::string(reason);
    return Error("feedback endpoint returned " + status);
  }
  return Error();
}

std::unique_ptr<command::Command> newFeedbackCmd(cmdcore::rootFlags& flags) {
  // The options live in a shared_ptr because both the flag bindings and the run lambda use them
  // after this function returns.
  auto o = std::make_shared<feedbackOptions>();
  auto cmd = std::make_unique<command::Command>("feedback [text]");
  cmd->short_help = "Record feedback about this CLI (local by default; upstream opt-in)";
  cmd->long_help =
      "Feedback is captured locally first at ~/.local/share/kelvrin/feedback.jsonl.\n"
      "When `KELVRIN_FEEDBACK_ENDPOINT` is set and either --send is\n"
      "passed or `KELVRIN_FEEDBACK_AUTO_SEND=true`, the entry is\n"
      "POSTed as JSON after the local write. Set `KELVRIN_FEEDBACK_LOCAL_ONLY=true` to prevent sending by "
      "default.\n\n"
      "Write what surprised you or tripped you up, not a bug report. The\n"
      "loop is: agent notices friction -> one invocation -> captured -> the\n"
      "maintainer sees it.";
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().BoolVar(&o->fromStdin, "stdin", false, "Read feedback body from stdin rather than arguments");
  cmd->Flags().BoolVar(&o->send, "send", false, "Request sending when upstream delivery is not already the default");
  // The default is read from the environment once, when the command is built.
  cmd->Flags().BoolVar(&o->localOnly, "local-only", feedbackLocalOnly(flags.env), "Record feedback locally without sending it");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>& args) {
    return runFeedback(c, *fp, *o, args);
  };

  // limit is shared the same way. Its default of 20 matches the flag default.
  auto limit = std::make_shared<int>(20);
  auto list = std::make_unique<command::Command>("list");
  list->short_help = "List recent feedback entries";
  // The list subcommand only reads the ledger, so it carries the read-only annotation.
  list->annotations["mcp:read-only"] = "true";
  list->example = "  kelvrin feedback list\n  kelvrin feedback list --limit 5\n  kelvrin feedback list --json";
  list->Flags().IntVar(limit.get(), "limit", 20, "Maximum number of recent entries to return");
  list->run = [fp, limit](command::Command& c, const std::vector<std::string>&) {
    return runFeedbackList(c, *fp, *limit);
  };
  cmd->AddCommand(std::move(list));
  return cmd;
}

}  // namespace kelvrin::setup
