/*
 * Builds one searchable table of API operations and runs two tools over it: a keyword search that
 * ranks rows against a query, and an executor that calls one row through the API client. The table
 * is built once, from the shared endpoint rows plus the management-apps rows, and is sorted by id;
 * both registered handlers read that same static table. The executor runs its steps in order: it
 * finds the row, fills the path placeholders and checks their values, checks the token patch, then
 * makes a client. Only after that does it route the user id into a header and send the remaining
 * parameters as query or JSON body. Answers from management-tier rows are sanitized before they
 * are returned.
 */
#include "internal/mcp/endpoints.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cmdcore/errors.h"
#include "internal/config/config.h"
#include "internal/endpoints/endpoint.h"
#include "internal/jsontext/json.h"
#include "internal/management/management.h"
#include "internal/management/management_config.h"
#include "internal/management/management_sanitize.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

using nlohmann::json;

namespace {

// Built once on first use. Only words longer than two bytes reach this set, because
// codeOrchKeywords drops shorter words first.
const std::set<std::string_view>& StopWords() {
  static const std::set<std::string_view> words = {
      "a",  "an", "and",  "are", "as",  "at",   "be",   "by",  "for", "from",
      "has", "in", "is",  "it",  "its", "of",   "on",   "or",  "that", "the",
      "this", "to", "was", "will", "with", "your", "you", "any", "all"};
  return words;
}

// The placeholders of a path, in order of appearance.
std::vector<std::string> PathPlaceholders(std::string_view path) {
  // Pairs each '{' with the next '}' and keeps repeated names. For example,
  // "/v1/client/claim/{rewardType}/reward/{rewardId}" gives rewardType, rewardId.
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = path.find('{', i)) != std::string_view::npos) {
    size_t close = path.find('}', i + 1);
    // A '{' with no closing brace ends the scan, so any later text is ignored.
    if (close == std::string_view::npos) break;
    out.emplace_back(path.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t i = 0;
  while ((i = s.find(from, i)) != std::string::npos) {
    s.replace(i, from.size(), to);
    i += to.size();
  }
}

}  // namespace

// The four texts are joined with spaces, lowercased, and the listed punctuation becomes spaces.
// Words are then split on whitespace and kept in order of first appearance. For example,
// "claim-xp" splits into "claim" and "xp"; "xp" is dropped for its length. An apostrophe is not in
// the list, so "user's" survives as one word.
std::vector<std::string> codeOrchKeywords(std::string_view a, std::string_view b,
                                          std::string_view c, std::string_view d) {
  std::string text = std::string(a) + " " + std::string(b) + " " + std::string(c) + " " +
                     std::string(d);
  text = ToLower(text);
  for (char& ch : text) {
    switch (ch) {
      case ',': case '-': case '.': case '/': case ':': case ';': case '_': case '{': case '}':
        ch = ' ';
        break;
      default:
        break;
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // This is reached only when trailing spaces ran to the end of the text.
    if (i == start) break;
    std::string word = text.substr(start, i - start);
    // Short-circuiting means `seen` records only words that passed the length and stop-word
    // checks. A repeat of a kept word is skipped.
    if (word.size() <= 2 || StopWords().count(word) || !seen.insert(word).second) continue;
    out.push_back(std::move(word));
  }
  return out;
}

// Each endpoint row becomes one search row. The id, method, path, tier and summary are copied. The
// path placeholders become Positional, and the flags are turned into query bindings.
std::vector<codeOrchEndpoint> buildCodeOrchTable() {
  std::vector<codeOrchEndpoint> table;
  // The shared endpoint table, then management-apps, whose rows live with
  // their own package.
  std::vector<endpoints::EndpointDef> rows(endpoints::endpointTable().begin(), endpoints::endpointTable().end());
  for (const endpoints::EndpointDef& def : management::managementAppsEndpointRows()) rows.push_back(def);
  for (const endpoints::EndpointDef& def : rows) {
    codeOrchEndpoint row;
    row.ID = endpoints::endpointID(def);
    row.Method = std::string(def.method);
    row.Path = std::string(def.path);
    row.Tier = std::string(def.tier);
    row.Summary = std::string(def.short_help);
    row.Positional = PathPlaceholders(def.path);
    for (const endpoints::EndpointFlag& f : def.flags) {
      // The X-User-Id header flag is put at the front of QueryParams so callers find it at index
      // 0. Header flags with any other wire name are not carried over.
      if (f.dest == endpoints::EndpointDest::kHeader && endpoints::endpointWireName(f) == kUserIDHeader) {
        row.QueryParams.insert(row.QueryParams.begin(),
                               {std::string(f.name), std::string(kUserIDHeader)});
      } else if (f.dest == endpoints::EndpointDest::kQuery) {
        // Query flags keep their flag order, each as a pair of its flag name and its wire name.
        row.QueryParams.push_back({std::string(f.name), endpoints::endpointWireName(f)});
      }
    }
    // The rows carry no marker for an array body; the one operation that
    // takes a JSON array (a list of configuration entries) is named here.
    row.BodyIsArray = row.ID == "management-apps.update-config";
    row.Effectful = def.effectful;
    // The id is split at its first dot into group and command. For example, "rewards.claim-xp"
    // gives group "rewards" and command "claim-xp". An id with no dot is all group, with an empty
    // command.
    size_t dot = row.ID.find('.');
    std::string_view id = row.ID;
    std::string_view group = dot == std::string::npos ? id : id.substr(0, dot);
    std::string_view command = dot == std::string::npos ? std::string_view() : id.substr(dot + 1);
    row.keywords = codeOrchKeywords(group, command, row.Summary, row.Path);
    table.push_back(std::move(row));
  }
  // Ascending id order is what the search's stable sort falls back on when two rows score the
  // same.
  std::sort(table.begin(), table.end(),
            [](const codeOrchEndpoint& a, const codeOrchEndpoint& b) { return a.ID < b.ID; });
  return table;
}

// A function-local static, initialised once even under concurrent first calls. References and
// pointers into it stay valid for the rest of the program, which lets
// RegisterCodeOrchestrationTools capture a pointer.
const std::vector<codeOrchEndpoint>& codeOrchTable() {
  static const std::vector<codeOrchEndpoint> table = buildCodeOrchTable();
  return table;
}

// Booleans become "true" or "false" and strings are sent as they are. Numbers use PlainNumber, so
// 7.0 becomes "7" and 1e21 is written out in full. Anything else goes through textfmt::Generic.
std::string formatMCPParamValue(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  if (auto number = textfmt::PlainNumber(value)) return *number;
  return textfmt::Generic(value);
}

// For each binding, the public name is tried before the wire name. The first name found is encoded
// under the wire name and erased from `params`. If both names are present, the wire-name entry
// stays in `params` and travels on in the body.
std::string codeOrchSplitQuery(const std::vector<codeOrchParamBinding>& bindings, json& params) {
  textfmt::QueryValues values;
  for (const codeOrchParamBinding& b : bindings) {
    for (const std::string* name : {&b.PublicName, &b.WireName}) {
      // This skips bindings with an empty name and keeps find and erase away from non-object
      // params.
      if (name->empty() || !params.is_object()) continue;
      auto it = params.find(*name);
      if (it == params.end()) continue;
      values[b.WireName] = {formatMCPParamValue(*it)};
      params.erase(it);
      break;
    }
  }
  return textfmt::EncodeQuery(values);
}

// The config load error is wrapped with "loading config", and the client is created with the
// response cache disabled.
Result<client::Client> newMCPClient(const base::Environment& env) {
  std::string path = config::HomeDir(env) + "/.config/kelvrin/config.toml";
  auto cfg = config::Load(path, env);
  if (!cfg) return Error::Wrap("loading config", cfg.error());
  client::Client c = client::New(*cfg, env, std::chrono::seconds(60), 2.0);
  c.NoCache = true;
  return c;
}

// Non-object arguments count as an empty object, so they fail with "query is required", as does a
// query that is only whitespace.
tool::ToolResult handleCodeOrchSearch(const std::vector<codeOrchEndpoint>& table, const json& arguments) {
  const json empty = json::object();
  const json& args = arguments.is_object() ? arguments : empty;
  auto q = args.find("query");
  if (q == args.end() || !q->is_string() || TrimSpace(q->get_ref<const std::string&>()).empty()) {
    return tool::ToolResult::Failure("query is required");
  }
  long limit = 10;
  // Only positive numbers replace the default of 10. Fractions are truncated, so 3.9 gives 3 and
  // 0.5 gives 0, which returns an empty list. Strings, null and negative numbers keep 10.
  if (auto l = args.find("limit"); l != args.end() && l->is_number() && l->get<double>() > 0) {
    double d = std::trunc(l->get<double>());
    // Values above a billion are clamped before the cast to long.
    limit = d > 1e9 ? 1000000000L : static_cast<long>(d);
  }
  // The query goes through the same keyword rules as the rows, so a query made only of short words
  // or stop words gives no words. No row can then score above zero, and the count is 0.
  std::vector<std::string> words = codeOrchKeywords(q->get_ref<const std::string&>(), "", "", "");
  struct Scored {
    const codeOrchEndpoint* row;
    int score;
  };
  std::vector<Scored> scored;
  for (const codeOrchEndpoint& row : table) {
    // Every query word is compared with every row keyword. An equal pair adds 2 and a substring
    // either way adds 1. For example, the query word "reward" against the keywords "rewards" and
    // "reward" adds 1 + 2 = 3.
    int score = 0;
    for (const std::string& w : words) {
      for (const std::string& k : row.keywords) {
        if (w == k) {
          score += 2;
        } else if (w.find(k) != std::string::npos || k.find(w) != std::string::npos) {
          score += 1;
        }
      }
    }
    if (score > 0) scored.push_back({&row, score});
  }
  // A stable sort keeps equal scores in table order, which is ascending id order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (static_cast<long>(scored.size()) > limit) scored.resize(static_cast<size_t>(limit));
  json results = json::array();
  for (const Scored& s : scored) {
    results.push_back(json{{"endpoint_id", s.row->ID},
                           {"method", s.row->Method},
                           {"path", s.row->Path},
                           {"score", s.score},
                           {"summary", s.row->Summary},
                           {"tier", s.row->Tier}});
  }
  json out{{"count", results.size()}, {"results", std::move(results)}};
  return tool::ToolResult::Text(jsontext::Encode(out));
}

namespace {

// A successful answer as the result. Management answers (app configuration,
// which may hold private values) are rebuilt from the reviewed whitelist,
// as the management commands print them, so no secret reaches the agent.
tool::ToolResult Answer(const codeOrchEndpoint& row, std::string body) {
  // Rows of any tier other than "management" return the body unchanged. A sanitize failure becomes
  // a tool error rather than the raw body.
  if (row.Tier != "management") return tool::ToolResult::Text(std::move(body));
  auto clean = management::sanitizeManagementAppResponse(body);
  if (!clean) return tool::ToolResult::Failure("sanitizing management response: " + clean.error().message());
  return tool::ToolResult::Text(std::move(*clean));
}

}  // namespace

tool::ToolResult handleCodeOrchExecute(const std::vector<codeOrchEndpoint>& table,
                                 const cliutil::Context& ctx, const json& arguments,
                                 const ClientMaker& makeClient) {
  const json empty = json::object();
  const json& args = arguments.is_object() ? arguments : empty;
  auto idIt = args.find("endpoint_id");
  // A missing id, a non-string id and an empty id all give the same message.
  if (idIt == args.end() || !idIt->is_string() || idIt->get_ref<const std::string&>().empty()) {
    return tool::ToolResult::Failure("endpoint_id is required (call kelvrin_search first)");
  }
  const std::string& id = idIt->get_ref<const std::string&>();
  const codeOrchEndpoint* row = nullptr;
  // A linear scan; the first row with an equal id wins.
  for (const codeOrchEndpoint& r : table) {
    if (r.ID == id) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return tool::ToolResult::Failure("unknown endpoint_id " + textfmt::Quote(id) +
                               " \u2014 call kelvrin_search to discover valid ids");
  }
  json params = json::object();
  // params that are not an object are ignored, so placeholders stay literal in the path and
  // nothing is sent as a parameter.
  if (auto p = args.find("params"); p != args.end() && p->is_object()) params = jsontext::Copy(*p);

  // Path placeholders. A value of "." or ".." would be taken as a dot
  // segment and move the request to another endpoint, so it is refused
  // before any client is built.
  std::string path = row->Path;
  // Each placeholder found in params is formatted, checked, escaped, replaced everywhere in the
  // path, and then erased, so it is not also sent as a query entry or in the body. A placeholder
  // with no value stays literal, as "{id}".
  for (const std::string& name : row->Positional) {
    auto it = params.find(name);
    std::string placeholder = "{" + name + "}";
    if (it == params.end() || path.find(placeholder) == std::string::npos) continue;
    std::string value = formatMCPParamValue(*it);
    if (Error err = cmdcore::checkPathSegmentValue(name, value)) return tool::ToolResult::Failure(err.message());
    // Escaping keeps the value in one segment: "a/b?c" becomes "a%2Fb%3Fc".
    ReplaceAll(path, placeholder, textfmt::PathEscape(value));
    params.erase(it);
  }

  // The read-only public App Token is refused here as on the command line,
  // wherever the parameters name it.
  if (row->ID == "management-apps.update-config") {
    // The check sees params after the placeholders were removed, and it runs before any client
    // exists.
    if (Error err = management::rejectReadOnlyManagementConfigPatch(params)) return tool::ToolResult::Failure(err.message());
  }

  // The client is made only after the local checks. A broken configuration therefore cannot hide a
  // path or token error, and its own error is returned as is.
  auto made = makeClient();
  if (!made) return tool::ToolResult::Failure(made.error().message());
  client::Client c = made->WithTier(row->Tier).WithIdentityScopes(row->IdentityScopes);

  // The end-user id travels as the X-User-Id header, as the endpoint
  // commands send it, never in the query or the body.
  client::Headers headers = row->HeaderOverrides;
  // The user-id binding is resolved here and left out of `bindings`. HeaderOverrides are copied
  // first, so a user id replaces an override of the same name. An empty value is still erased but
  // sets no header.
  std::vector<codeOrchParamBinding> bindings;
  for (const codeOrchParamBinding& b : row->QueryParams) {
    if (b.WireName != kUserIDHeader) {
      bindings.push_back(b);
      continue;
    }
    for (const std::string* name : {&b.PublicName, &b.WireName}) {
      auto it = params.find(*name);
      if (it == params.end()) continue;
      std::string v = formatMCPParamValue(*it);
      if (!v.empty()) headers[std::string(kUserIDHeader)] = v;
      params.erase(it);
      break;
    }
  }

  const std::string& m = row->Method;
  if (m == "GET" || m == "DELETE") {
    client::Params query;
    // Every remaining param becomes a query entry. A bound name, public or wire, is sent under its
    // wire name, and an unbound name keeps its own name.
    for (auto it = params.begin(); it != params.end(); ++it) {
      std::string name = it.key();
      for (const codeOrchParamBinding& b : bindings) {
        if (b.PublicName == name || b.WireName == name) {
          name = b.WireName;
          break;
        }
      }
      query[name] = formatMCPParamValue(it.value());
    }
    // `once` is set only for a GET row marked Effectful.
    client::Response r = c.Do(ctx, {.method = m,
                                    .path = path,
                                    .params = std::move(query),
                                    .headers = headers,
                                    .once = m == "GET" && row->Effectful});
    if (r.err) return tool::ToolResult::Failure(r.err.message());
    return Answer(*row, r.body());
  }
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    // The bound params are moved into the query first, so they are absent from the JSON body built
    // from what is left.
    std::string qs = codeOrchSplitQuery(bindings, params);
    // The separator is '&' when the path already holds a '?'.
    if (!qs.empty()) path += (path.find('?') == std::string::npos ? "?" : "&") + qs;
    client::Body body = client::Body::FromJson(params);
    // For an array-body row, a "body" array replaces the whole body and any other remaining params
    // are not sent. A "body" of any other type leaves the full object, with its "body" key, as the
    // body.
    if (row->BodyIsArray) {
      if (auto b = params.find("body"); b != params.end() && b->is_array()) {
        body = client::Body::FromJson(*b);
      }
    }
    client::Response r =
        c.Do(ctx, {.method = m, .path = path, .headers = headers, .body = std::move(body)});
    if (r.err) return tool::ToolResult::Failure(r.err.message());
    return Answer(*row, r.body());
  }
  // Methods other than the five handled ones are refused without a request.
  return tool::ToolResult::Failure("unsupported method " + textfmt::Quote(m));
}

void RegisterCodeOrchestrationTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env) {
  // The captured pointer stays valid because the table is a function-local static.
  const std::vector<codeOrchEndpoint>* table = &codeOrchTable();
  server.AddTool(tool::Tool{
      .name = "kelvrin_search",
      .description = "Search the kelvrin API for endpoints matching a natural-language query. "
                     "Returns a ranked list of {endpoint_id, method, path, summary} entries. Call "
                     "this first to find the endpoint to execute.",
      .params = {{"query", "string", "Natural-language description of what you want to do.", true},
                 {"limit", "number", "Max endpoints to return (default 10).", false}},
      .annotations = {},
      .handler = [table](const cliutil::Context&, const json& args) {
        return handleCodeOrchSearch(*table, args);
      }});
  server.AddTool(tool::Tool{
      .name = "kelvrin_execute",
      .description = "Execute one kelvrin API endpoint by its endpoint_id (from kelvrin_search). "
                     "Params are passed as a JSON object; path placeholders and query strings are "
                     "resolved automatically.",
      .params = {{"endpoint_id", "string",
                  "Endpoint identifier returned by kelvrin_search (e.g., \"users.list\").", true},
                 {"params", "object",
                  "Parameters for the endpoint. Path placeholders match by name; remaining entries "
                  "become query string on GET/DELETE or JSON body on POST/PUT/PATCH.",
                  false}},
      .annotations = {},
      .handler = [table, env](const cliutil::Context& ctx, const json& args) {
        // Each execute call builds a fresh client from the captured environment, which the
        // shared_ptr keeps alive.
        return handleCodeOrchExecute(*table, ctx, args, [env] { return newMCPClient(*env); });
      }});
}

}  // namespace kelvrin::mcp
