// The page walk, the names phase and the printing of app discovery.
#include "internal/management/management_discovery.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/cliutil/url.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/workspace_key.h"
#include "internal/jsontext/json.h"
#include "internal/output/output.h"
#include "internal/output/table.h"

namespace kelvrin::management {

namespace {

using nlohmann::json;

// next_action when enumeration and names are complete and no failure was recorded.
constexpr std::string_view kCompleteAction =
    "Choose an existing app by UUID or choose Create new; creating an app requires explicit authorization.";
// next_action for every other outcome, including a run that read one page without --all.
constexpr std::string_view kIncompleteAction =
    "Discovery is incomplete. Retry with --all --with-names before presenting all existing apps and the "
    "Create new choice.";
// Message of the error returned whenever at least one failure was recorded.
constexpr std::string_view kIncompleteError =
    "app discovery incomplete; see sanitized meta.failures; do not treat partial results as all apps";

// Plain ASCII ranges, so the test does not depend on the locale.
bool isIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// --- page bodies ---------------------------------------------------------

class PageWalker {
 public:
  // Accepts an array of app objects, or an object whose data member holds one; data is followed
  // only outside lists. For {"data":[{"uuid":"a"}]}, the top object leads to the array at depth 1
  // and the app at depth 2. Nested arrays are allowed, and an object inside a list is always taken
  // as an app even if it has data. An object outside any list without data is an identifier error,
  // a scalar anywhere is a shape error, and more than four levels are refused.
  Error walk(const json& v, int depth, bool inList) {
    if (depth > kDiscoveryMaxNesting) return Error("invalid app list nesting");
    if (v.is_object()) {
      auto data = v.find("data");
      if (data != v.end() && !inList) return walk(*data, depth + 1, false);
      auto uuid = v.find("uuid");
      if (!inList || uuid == v.end() || !uuid->is_string() ||
          !validManagementPickerID(uuid->get_ref<const std::string&>())) {
        return Error("invalid app identifier");
      }
      ids.push_back(uuid->get<std::string>());
      // The bound is checked after the push, so the error comes with the 10001st identifier.
      // Repeats within a page are kept here, and discoverManagementApps rejects them.
      if (ids.size() > kDiscoveryMaxApps) return Error("app list exceeds bound");
      return Error();
    }
    if (v.is_array()) {
      for (const json& e : v) {
        if (Error err = walk(e, depth + 1, true)) return err;
      }
      return Error();
    }
    return Error("invalid app list shape");
  }

  std::vector<std::string> ids;
};

// --- Link headers ----------------------------------------------------------

bool isTokenChar(char c) {
  // HTTP token characters: printable ASCII other than the listed separators. Space, controls, DEL
  // and non-ASCII bytes are all excluded.
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Media-type parameters ("; name=value; ..."), names lower-cased; false on
// malformed text or a repeated name.
bool parseParams(std::string_view s, std::map<std::string, std::string>* out) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && strings::IsSpace(s[i])) i++;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return true;
    // Every parameter must start with ';', so text left after a value without one is malformed.
    if (s[i] != ';') return false;
    i++;
    skipSpace();
    if (i == s.size()) return true;  // a trailing semicolon
    size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) i++;
    if (i == start) return false;
    std::string name = strings::ToLower(s.substr(start, i - start));
    skipSpace();
    if (i == s.size() || s[i] != '=') return false;
    i++;
    skipSpace();
    std::string value;
    // A quoted value ends at the first unescaped quote, and a backslash takes the next byte
    // literally. A missing closing quote fails the whole parameter list.
    if (i < s.size() && s[i] == '"') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      size_t vs = i;
      while (i < s.size() && isTokenChar(s[i])) i++;
      if (i == vs) return false;
      value = std::string(s.substr(vs, i - vs));
    }
    // Names were lower-cased, so rel=next; REL=prev counts as a repeat and fails.
    if (!out->emplace(name, value).second) return false;
  }
}

// Refuses control bytes, DEL and space anywhere, and needs two hex digits after each '%'. Bytes
// above 0x7f pass.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%') {
      // For text ending in "%4", i+2 equals the size and the check fails, while a trailing "%41"
      // passes.
      if (i + 2 >= s.size()) return false;
      if (strings::HexDigitValue(s[i + 1]) < 0 || strings::HexDigitValue(s[i + 2]) < 0) return false;
      i += 2;
    }
  }
  return true;
}

// A next link as written: a URL reference with no white space and only
// well-formed escapes anywhere, its query too.
bool parseReference(std::string_view s, cliutil::URLParts* ref) {
  return validEscapes(s) && cliutil::ParseURLReference(s, ref);
}

// The "&"-separated pairs of a next link's query, names and values decoded;
// nothing when a pair does not parse (a bad escape, a semicolon).
std::optional<std::map<std::string, std::vector<std::string>>> parseNextQuery(std::string_view q) {
  bool refused = false;
  std::map<std::string, std::vector<std::string>> out;
  // Repeated names collect every value, so checkNextLink can see a doubled page. The map is filled
  // even when a pair is refused and is then discarded.
  for (auto& [key, value] : cliutil::ParseQuery(q, &refused)) out[key].push_back(std::move(value));
  if (refused) return std::nullopt;
  return out;
}

// Resolves the target against the request's origin and path. It requires the same scheme, the same
// host ignoring case, no userinfo or fragment, and exactly the same path. The query must hold page
// once with the next number and may hold per_page once with the current size, and nothing else.
// For page 3 and size 50, ?page=4&per_page=50 passes, while ?page=5, ?page=4&page=4 and
// ?page=4&per_page=100 fail.
Error checkNextLink(std::string_view target, const client::PaginationMetadata& meta, int64_t page,
                    int pageSize) {
  cliutil::URLParts base;
  // Without an absolute request URL a relative next link cannot be resolved, so this fails rather
  // than guessing a base.
  if (!cliutil::ParseURL(meta.Origin + meta.Path, &base) || base.scheme.empty() || base.host.empty()) {
    return Error("missing request origin");
  }
  cliutil::URLParts ref;
  if (!parseReference(target, &ref)) return Error("invalid next link");
  cliutil::URLParts next = cliutil::ResolveReference(base, ref);
  if (next.scheme != base.scheme || !strings::EqualFold(next.host, base.host) || next.has_userinfo ||
      next.has_fragment || next.path != meta.Path) {
    return Error("next link differs from requested endpoint");
  }
  auto query = parseNextQuery(next.query);
  if (!query) return Error("next link must advance one page");
  auto pages = query->find("page");
  if (pages == query->end() || pages->second.size() != 1 || pages->second[0] != std::to_string(page + 1)) {
    return Error("next link must advance one page");
  }
  for (const auto& [key, values] : *query) {
    if ((key != "page" && key != "per_page") || values.size() != 1) return Error("invalid next page query");
    if (key == "per_page" && values[0] != std::to_string(pageSize)) return Error("invalid next page query");
  }
  return Error();
}

// A decimal integer with an optional sign; nothing on anything else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // A lone sign or an empty string is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Leading zeros do not count toward the length that fits 64 bits.
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // Eighteen digits stay below 10^18, inside int64_t, so the loop below cannot overflow; longer
  // values are refused.
  if (s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// C0 controls, DEL and the C1 range.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = utf8::DecodeRune(s, i, &r);
    // An undecodable byte comes back as the error rune with length 1 and is stepped over without
    // counting as a control; only decoded code points are tested.
    if (!(r == utf8::kRuneError && n == 1) && isControl(r)) return true;
    i += n;
  }
  return false;
}

}  // namespace

bool validManagementPickerID(std::string_view id) {
  // The 80 limit counts bytes, which for the allowed ASCII set are also characters. An identifier
  // made only of '_' and '-', such as "--", is refused.
  if (id.empty() || id.size() > 80) return false;
  bool alnum = false;
  for (char c : id) {
    if (!isIDChar(c)) return false;
    if (c != '_' && c != '-') alnum = true;
  }
  return alnum && !cmdcore::hasWorkspaceKeyPrefix(id);
}

Result<std::vector<std::string>> managementPageIDs(std::string_view body) {
  auto v = jsontext::DecodeKeepNumbers(body);  // no number is too large to read
  if (!v) return Error("invalid app list");
  PageWalker w;
  // On any walk error, the identifiers gathered so far are dropped.
  if (Error err = w.walk(*v, 0, false)) return err;
  return std::move(w.ids);
}

// Splits the header on commas. Each part must be <target> with a non-empty target, followed by
// parameters that include a non-blank rel. rel may list several space-separated relations, each
// being first, last, next or prev in any case. At most one part may be next, and its target goes
// through checkNextLink. An empty header means no next page rather than an error.
Result<bool> managementNextPage(const client::PaginationMetadata& meta, int64_t page, int pageSize) {
  std::string_view link = strings::TrimSpace(meta.Link);
  if (link.empty()) return false;
  bool found = false;
  size_t i = 0;
  // Looping while i equals the size makes a trailing comma yield an empty last part, which then
  // fails the '<' test.
  while (i <= link.size()) {
    size_t j = link.find(',', i);
    if (j == std::string_view::npos) j = link.size();
    std::string_view part = strings::TrimSpace(link.substr(i, j - i));
    i = j + 1;
    size_t close = part.find('>');
    // close < 2 refuses "<>", whose target would be empty.
    if (!part.starts_with('<') || close == std::string_view::npos || close < 2) {
      return Error("invalid pagination link");
    }
    std::map<std::string, std::string> params;
    if (!parseParams(part.substr(close + 1), &params)) return Error("invalid pagination attributes");
    auto rel = params.find("rel");
    if (rel == params.end() || strings::TrimSpace(rel->second).empty()) {
      return Error("invalid pagination attributes");
    }
    bool next = false;
    std::string_view rels = rel->second;
    size_t k = 0;
    while (k < rels.size()) {
      while (k < rels.size() && strings::IsSpace(rels[k])) k++;
      size_t end = k;
      while (end < rels.size() && !strings::IsSpace(rels[end])) end++;
      if (end == k) break;
      std::string r = strings::ToLower(rels.substr(k, end - k));
      if (r != "first" && r != "last" && r != "next" && r != "prev") return Error("unknown pagination relation");
      next = next || r == "next";
      k = end;
    }
    // Links other than next are checked only for their form and relation names; their targets are
    // never resolved.
    if (!next) continue;
    if (found) return Error("duplicate next link");
    if (Error err = checkNextLink(part.substr(1, close - 1), meta, page, pageSize)) return err;
    found = true;
  }
  return found;
}

// The details must be an object whose uuid equals the requested one. config may be absent or null;
// otherwise it must be an array of nulls, which are skipped, or objects whose internalIdentifier,
// when present, is a string or null. At most one general.name entry is allowed, and its value must
// be a string of at most 512 bytes without control characters. An absent or blank name is not an
// error and yields (unnamed app) with status not_set.
managementAppNameResult managementAppName(std::string_view body, std::string_view uuid) {
  auto unavailable = [](std::string message) {
    return managementAppNameResult{"", "unavailable", Error(std::move(message))};
  };
  auto v = jsontext::DecodeKeepNumbers(body);  // no number is too large to read
  // Every structural mismatch reports the same message, whatever part failed.
  if (!v || !v->is_object()) return unavailable("app details do not match requested UUID");
  auto id = v->find("uuid");
  if (id == v->end() || !id->is_string() || id->get_ref<const std::string&>() != uuid) {
    return unavailable("app details do not match requested UUID");
  }
  std::vector<const json*> entries;
  if (auto config = v->find("config"); config != v->end() && !config->is_null()) {
    if (!config->is_array()) return unavailable("app details do not match requested UUID");
    for (const json& e : *config) {
      if (e.is_null()) continue;
      if (!e.is_object()) return unavailable("app details do not match requested UUID");
      auto ident = e.find("internalIdentifier");
      if (ident != e.end() && !ident->is_string() && !ident->is_null()) {
        return unavailable("app details do not match requested UUID");
      }
      entries.push_back(&e);
    }
  }
  const std::string* name = nullptr;
  for (const json* e : entries) {
    auto ident = e->find("internalIdentifier");
    if (ident == e->end() || !ident->is_string() || ident->get_ref<const std::string&>() != "general.name") {
      continue;
    }
    if (name != nullptr) return unavailable("duplicate app name");
    auto value = e->find("value");
    if (value == e->end() || !value->is_string()) return unavailable("invalid app name");
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > kDiscoveryMaxNameBytes || hasControlCharacter(text)) return unavailable("invalid app name");
    name = &text;
  }
  // The name is returned as stored; trimming only decides whether it is blank, so "  " gives
  // not_set.
  if (name != nullptr && !utf8::TrimSpace(*name).empty()) return {*name, "loaded", Error()};
  return {"(unnamed app)", "not_set", Error()};
}

// Reads pages from startPage, up to 100 of them. For each page it checks for cancellation, fetches
// with page and per_page, reads the identifiers, checks the next link and the total, and appends
// the new identifiers. Any failure records a code with the page number and ends the walk. Names
// are fetched afterwards only if the walk recorded no failure.
std::pair<managementAppDiscovery, Error> discoverManagementApps(const cliutil::Context& ctx,
                                                                const ManagementPageGetter& get,
                                                                const managementDiscoveryRun& run) {
  managementAppDiscovery res;
  managementDiscoveryMeta& m = res.meta;
  m.workspace_uuid = run.workspaceUUID;
  m.all = run.all;
  m.with_names = run.withNames;
  // With no names requested, the names side counts as complete, so such a run can still be
  // complete.
  m.names_complete = !run.withNames;
  std::unordered_set<std::string> taken;
  // Page-phase failures always carry the page number; names-phase failures use 0 and carry the
  // uuid instead.
  auto fail = [&m](std::string code, int64_t page) { m.failures.push_back({std::move(code), page, ""}); };

  int64_t p = run.startPage;
  for (int read = 1; read <= kDiscoveryMaxPages; read++, p++) {
    if (ctx.Done()) {
      fail("CANCELLED", p);
      break;
    }
    client::Response resp = get(
        run.listPath, {{"page", std::to_string(p)}, {"per_page", std::to_string(run.pageSize)}});
    if (resp.err) {
      fail("PAGE_FETCH_FAILED", p);
      break;
    }
    // Counts every page fetched, including one later refused for its body or links.
    m.pages++;
    auto ids = managementPageIDs(resp.body());
    if (!ids) {
      fail("INVALID_PAGE", p);
      break;
    }
    auto hasNext = managementNextPage(resp.paging, p, run.pageSize);
    if (!hasNext) {
      fail("INVALID_PAGINATION", p);
      break;
    }
    // The total is optional, but when sent it must parse, lie in 0..10000 and match every earlier
    // page.
    if (!resp.paging.TotalCount.empty()) {
      auto total = parseDecimal(strings::TrimSpace(resp.paging.TotalCount));
      if (!total || *total < 0 || *total > kDiscoveryMaxTotal) {
        fail("INVALID_OR_EXCESSIVE_TOTAL", p);
        break;
      }
      if (m.total_count && *m.total_count != *total) {
        fail("TOTAL_CHANGED", p);
        break;
      }
      m.total_count = *total;
    }
    bool stop = false;
    // A repeat across pages or the 10000-app cap ends the walk, and identifiers earlier on the
    // same page stay in the result.
    for (const std::string& id : *ids) {
      if (taken.contains(id)) {
        fail("DUPLICATE_APP_DURING_PAGINATION", p);
        stop = true;
        break;
      }
      if (res.data.size() >= kDiscoveryMaxApps) {
        fail("APP_LIMIT_REACHED", p);
        stop = true;
        break;
      }
      taken.insert(id);
      res.data.push_back({id, "", run.withNames ? "not_loaded" : "not_requested"});
    }
    // Without --all only the first page is read. No failure is recorded, but enumeration_complete
    // stays false, so the run is reported incomplete with no error.
    if (stop || !run.all) break;
    bool hasLink = !resp.paging.Link.empty();
    // With a total, stopping is decided by counting. For a total of 250 and size 100, the third
    // page brings the count to 250: the run completes if that page has no next link and is
    // inconsistent if it does. Short of the total, an empty page or a Link header without next
    // means the listing stopped early. With no Link header at all, the walk keeps counting on.
    if (m.total_count) {
      int64_t n = static_cast<int64_t>(res.data.size()), t = *m.total_count;
      if (n > t) {
        fail("INCONSISTENT_TOTAL", p);
        break;
      }
      if (n == t) {
        if (*hasNext) {
          fail("INCONSISTENT_TOTAL", p);
        } else {
          m.enumeration_complete = true;
        }
        break;
      }
      if (ids->empty() || (hasLink && !*hasNext)) {
        fail("INCOMPLETE_PAGINATION", p);
        break;
      }
    } else if (!*hasNext && (ids->empty() || hasLink)) {
      m.enumeration_complete = true;
      break;
    }
    // Reached with an empty page only when no total was sent and the page still offered a next
    // link.
    if (ids->empty()) {
      fail("EMPTY_PAGE_WITH_NEXT", p);
      break;
    }
    // Stops at 100 reads even when more pages remain.
    if (read == kDiscoveryMaxPages) {
      fail("PAGE_LIMIT_REACHED", p);
      break;
    }
  }

  // Each app is fetched at listPath/{id}. A fetch error or unacceptable details marks that app
  // unavailable, records its uuid and moves on to the next app; only cancellation stops the phase
  // early.
  if (run.withNames && m.failures.empty()) {
    m.names_complete = true;
    for (managementAppChoice& app : res.data) {
      if (ctx.Done()) {
        m.failures.push_back({"CANCELLED", 0, ""});
        m.names_complete = false;
        break;
      }
      client::Response resp = get(cmdcore::replacePathParam(run.listPath + "/{id}", "id", app.uuid), {});
      managementAppNameResult name;
      if (resp.err) {
        name = {"", "unavailable", resp.err};
      } else {
        name = managementAppName(resp.body(), app.uuid);
      }
      app.name = name.name;
      app.name_status = name.status;
      if (name.err) {
        m.failures.push_back({"APP_DETAILS_UNAVAILABLE", 0, app.uuid});
        m.names_complete = false;
      }
    }
  }

  m.returned_count = res.data.size();
  m.complete = m.enumeration_complete && m.names_complete && m.failures.empty();
  m.next_action = std::string(m.complete ? kCompleteAction : kIncompleteAction);
  Error err = m.failures.empty() ? Error() : Error(std::string(kIncompleteError));
  return {std::move(res), std::move(err)};
}

namespace {

// Builds the output with insertion-ordered keys, so the printed key order follows this code.
// total_count prints null when no total arrived, and a failure's page and uuid are left out when
// they are 0 or empty.
nlohmann::ordered_json discoveryJSON(const managementAppDiscovery& r) {
  using OJ = nlohmann::ordered_json;
  OJ data = OJ::array();
  for (const managementAppChoice& a : r.data) {
    OJ e;
    e["uuid"] = a.uuid;
    e["name"] = a.name;
    e["name_status"] = a.name_status;
    data.push_back(std::move(e));
  }
  const managementDiscoveryMeta& m = r.meta;
  OJ meta;
  meta["source"] = m.source;
  meta["workspace_uuid"] = m.workspace_uuid;
  meta["complete"] = m.complete;
  meta["enumeration_complete"] = m.enumeration_complete;
  meta["names_complete"] = m.names_complete;
  meta["all"] = m.all;
  meta["with_names"] = m.with_names;
  meta["pages"] = m.pages;
  meta["returned_count"] = m.returned_count;
  meta["total_count"] = m.total_count ? OJ(*m.total_count) : OJ(nullptr);
  OJ failures = OJ::array();
  for (const managementDiscoveryFailure& f : m.failures) {
    OJ e;
    e["code"] = f.code;
    if (f.page != 0) e["page"] = f.page;
    if (!f.uuid.empty()) e["uuid"] = f.uuid;
    failures.push_back(std::move(e));
  }
  meta["failures"] = std::move(failures);
  meta["next_action"] = m.next_action;
  OJ out;
  out["data"] = std::move(data);
  out["meta"] = std::move(meta);
  return out;
}

}  // namespace

std::string managementAppDiscovery::toJSON() const { return jsontext::Encode(discoveryJSON(*this)); }

Error printManagementAppDiscovery(command::Command& cmd, const cmdcore::rootFlags& flags,
                                  const managementAppDiscovery& result) {
  command::Writer& out = cmd.OutOrStdout();
  output::OutputOptions opts = flags.outputOptions();
  // Unless a human table is wanted, the same document that toJSON encodes is printed through the
  // output filter options.
  if (!output::wantsHumanTable(out, opts)) return output::printJSONFiltered(out, discoveryJSON(result), opts, &cmd.ErrOrStderr());
  std::vector<std::vector<std::string>> rows;
  for (const managementAppChoice& a : result.data) rows.push_back({a.name, a.uuid, a.name_status});
  // After the table comes a line with the count, completeness and next_action, followed by the
  // failures on stderr.
  if (Error err = flags.printTable(cmd, {"NAME", "UUID", "NAME STATUS"}, rows)) return err;
  const managementDiscoveryMeta& m = result.meta;
  std::string summary = "\n";
  summary += std::to_string(m.returned_count);
  summary += " apps; complete: ";
  summary += m.complete ? "true" : "false";
  summary += ". ";
  summary += m.next_action;
  summary += '\n';
  if (Error err = out.Write(summary)) return err;
  command::Writer& errw = cmd.ErrOrStderr();
  // Failures print page as 0 and app as empty when those do not apply, and write errors on stderr
  // are ignored.
  for (const managementDiscoveryFailure& f : m.failures) {
    command::Text line("Discovery issue: ");
    line += f.code;
    line += " (page ";
    line += std::to_string(f.page);
    line += ", app ";
    line += command::Outside(f.uuid);
    line += ")\n";
    (void)errw.Write(line);
  }
  return Error();
}

}  // namespace kelvrin::management
