// `kelvrin which [query]`: maps a capability query to the highlighted
// commands of a small built-in index.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cli {

namespace {

// Splits only on runs of whitespace and never yields empty words, so "  a  b " gives {"a", "b"};
// case is left unchanged.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && strings::IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !strings::IsSpace(s[i])) i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The command and description are always present, while the group and why_it_matters keys are left
// out when empty.
nlohmann::ordered_json EntryJSON(const whichEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["command"] = e.command;
  j["description"] = e.description;
  if (!e.group.empty()) j["group"] = e.group;
  if (!e.why_it_matters.empty()) j["why_it_matters"] = e.why_it_matters;
  return j;
}

}  // namespace

// Built once on first use; the entry order here is the tie order in rankWhich.
const std::vector<whichEntry>& whichIndex() {
  static const std::vector<whichEntry> index = {
      {"setup checklist", "Walk through the dashboard, placement, token, iframe, and callback setup path.",
       "Integration setup", "Use this before implementing a publisher integration."},
      {"iframe validate-params", "Catch invalid iframe opening parameters before an embed ships.",
       "Integration setup", "Use this when building or reviewing offerwall links."},
      {"callbacks endpoint-template",
       "Generate a server handler that verifies hashes and deduplicates transactions.", "Callback safety",
       "Use this when creating reward postback endpoints."},
      {"widgets show-snippet", "Generate Kelvrin widget SDK snippets for web apps.", "Embeds",
       "Use this when embedding widgets beside the offerwall."},
      {"streak callback-template", "Generate promotion callback templates for 7-Day Streak rewards.",
       "Callback safety", "Use this when enabling streak promotions."},
  };
  return index;
}

// Expects q and words already lowercased. Each query word that equals a whole word of the command
// adds 3, counted again for a repeated word, and words are split only on spaces, so
// "callback-template" stays one word. The whole query found in the command adds 2, the same in the
// description adds 2, and any word found in the group adds 1 at most once. For example, "setup"
// against "setup checklist" scores 3+2+2+1 = 8.
int whichScoreEntry(const whichEntry& e, std::string_view q, const std::vector<std::string>& words) {
  int score = 0;
  std::string command = strings::ToLower(e.command);
  std::vector<std::string> command_words = Words(command);
  for (const std::string& w : words) {
    if (std::find(command_words.begin(), command_words.end(), w) != command_words.end()) score += 3;
  }
  if (command.find(q) != std::string::npos) score += 2;
  if (strings::ToLower(e.description).find(q) != std::string::npos) score += 2;
  if (!e.group.empty()) {
    std::string group = strings::ToLower(e.group);
    for (const std::string& w : words) {
      if (group.find(w) != std::string::npos) {
        score += 1;
        break;
      }
    }
  }
  return score;
}

std::vector<whichMatch> rankWhich(const std::vector<whichEntry>& index, std::string_view query, int limit) {
  std::string q = strings::ToLower(strings::TrimSpace(query));
  std::vector<whichMatch> out;
  // A blank query returns the whole index in order with score 0, ignoring the limit.
  if (q.empty()) {
    for (const whichEntry& e : index) out.push_back({e, 0});
    return out;
  }
  std::vector<std::string> words = Words(q);
  for (const whichEntry& e : index) out.push_back({e, whichScoreEntry(e, q, words)});
  // The stable sort keeps index order among equal scores.
  std::stable_sort(out.begin(), out.end(), [](const whichMatch& a, const whichMatch& b) { return a.score > b.score; });
  // Zero-score entries are dropped after sorting, so a query that matches nothing gives an empty
  // list.
  out.erase(std::remove_if(out.begin(), out.end(), [](const whichMatch& m) { return m.score <= 0; }), out.end());
  // A limit below 1 becomes 3.
  if (limit < 1) limit = 3;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Error renderWhich(command::Command& cmd, const cmdcore::rootFlags& flags, const std::vector<whichMatch>& matches) {
  command::Writer& out = cmd.OutOrStdout();
  // JSON is written under --json and also whenever the output is not a terminal, so piped output
  // is always JSON.
  if (flags.asJSON || !output::isTerminal(out)) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const whichMatch& m : matches) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["entry"] = EntryJSON(m.entry);
      j["score"] = m.score;
      list.push_back(std::move(j));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["matches"] = std::move(list);
    return flags.printJSON(cmd, doc);
  }
  auto line = [](std::string_view a, std::string_view b, std::string_view c) {
    // The command column is padded to 24 and the score column to 8, and padding never truncates,
    // so a longer command pushes its row's later columns right.
    return strings::PadRight(a, 24) + "  " + strings::PadRight(b, 8) + "  " + std::string(c) + "\n";
  };
  std::string text = line("COMMAND", "SCORE", "DESCRIPTION");
  for (const whichMatch& m : matches) text += line(m.entry.command, std::to_string(m.score), m.entry.description);
  return out.Write(text);
}

std::unique_ptr<command::Command> newWhichCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("which [query]");
  cmd->short_help = "Find the command that implements a capability";
  cmd->long_help =
      "which resolves a natural-language capability query (for example, \"search messages\" or \"stale "
      "tickets\") to the best matching command from this CLI's curated feature index.\n\n"
      "Exit codes:\n"
      "  0  at least one match found\n"
      "  2  no confident match - the query did not score against any indexed capability; fall back to "
      "'--help' or 'search' if this CLI has one";
  cmd->example =
      "  kelvrin which \"stale tickets\"\n"
      "  kelvrin which \"bottleneck\"\n"
      "  kelvrin which --limit 1 \"send message\"\n"
      "  kelvrin which                                # list the full capability index";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->annotations["cli:typed-exit-codes"] = "0,2";
  // The limit lives in a shared_ptr captured by the run closure, keeping BoolVar's target alive;
  // its default is 3.
  auto limit = std::make_shared<int>(3);
  cmd->Flags().IntVar(limit.get(), "limit", 3, "Maximum number of matches to return");
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f, limit](command::Command& c, const std::vector<std::string>& args) -> Error {
    std::string query;
    // The positional arguments are joined with single spaces, so `which nothing here` gives the
    // query "nothing here".
    for (size_t i = 0; i < args.size(); i++) query += (i > 0 ? " " : "") + args[i];
    // A blank query lists the full index regardless of --limit.
    if (strings::TrimSpace(query).empty()) return renderWhich(c, *f, rankWhich(whichIndex(), "", 0));
    std::vector<whichMatch> matches = rankWhich(whichIndex(), query, *limit);
    if (!matches.empty()) return renderWhich(c, *f, matches);
    // Under --json, no match is still a success that prints an empty matches array; only text mode
    // turns it into a usage error.
    if (f->asJSON) {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      doc["matches"] = nlohmann::ordered_json::array();
      return f->printJSON(c, doc);
    }
    return cmdcore::usageErr(Error("no match for " + textfmt::Quote(query) + "; try '" + c.Root()->Name() +
                          " --help' for the full command list"));
  };
  return cmd;
}

}  // namespace kelvrin::cli
