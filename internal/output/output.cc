#include "internal/output/output.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/output/table.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::output {

namespace {

using jsontext::Json;

// Fields that compaction of a list always keeps.
const std::unordered_set<std::string>& compactKeyFields() {
  static const std::unordered_set<std::string> names = {
      "id",         "name",       "title",     "identifier", "code",      "slug",
      "key",        "status",     "state",     "type",       "kind",      "priority",
      "url",        "email",      "price",     "amount",     "cost",      "fare",
      "rate",       "currency",   "rating",    "score",      "count",     "language",
      "locale",     "country",    "region",    "city",       "domain",    "created_at",
      "updated_at", "createdAt",  "updatedAt", "date",       "version",
  };
  return names;
}

// Fields that never earn a place by frequency in a compacted list.
const std::unordered_set<std::string>& compactHeavyFields() {
  static const std::unordered_set<std::string> names = {
      "description", "body", "content", "comments", "attachments", "html", "markdown",
  };
  return names;
}

// Fields removed from a compacted object.
const std::unordered_set<std::string>& compactObjectDropFields() {
  static const std::unordered_set<std::string> names = {"description", "comments",
                                                        "attachments"};
  return names;
}

// ---- Selection -------------------------------------------------------------

// The selection paths as a tree: the words that keep a value whole, and the
// words under which the remaining paths select further. The nodes live in
// one list (SelectTree) and point to each other by position, so that neither
// building nor freeing a tree as deep as a long path recurses.
struct SelectNode {
  std::unordered_set<std::string> leaf;
  std::unordered_map<std::string, size_t> prefix;  // word -> node position
  bool empty() const { return leaf.empty() && prefix.empty(); }
};

using SelectTree = std::vector<SelectNode>;

// One pass over each path; the tree's root is tree[0].
SelectTree buildSelect(std::vector<std::vector<std::string>>& paths) {
  SelectTree tree(1);
  for (auto& p : paths) {
    size_t at = 0;
    for (size_t i = 0; i + 1 < p.size(); i++) {
      auto [it, added] = tree[at].prefix.try_emplace(std::move(p[i]), tree.size());
      at = it->second;
      if (added) tree.emplace_back();  // may move the nodes: no references kept
    }
    tree[at].leaf.insert(std::move(p.back()));
  }
  return tree;
}

bool isAsciiNoUpper(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
  }
  return true;
}

// Which selection word a key answers to (nullptr: none).
const std::string* matchSelectSegment(std::string_view key, const SelectNode& node,
                                      std::string& scratch) {
  auto lookup = [&](const std::string& w) -> const std::string* {
    if (auto it = node.leaf.find(w); it != node.leaf.end()) return &*it;
    if (auto it = node.prefix.find(w); it != node.prefix.end()) return &it->first;
    return nullptr;
  };
  if (isAsciiNoUpper(key)) {
    scratch.assign(key);
    return lookup(scratch);  // camelToKebab of such a key is the key itself
  }
  scratch = utf8::ToLower(key);
  if (const std::string* w = lookup(scratch)) return w;
  std::string kebab = camelToKebab(key);
  if (kebab != scratch) return lookup(kebab);
  return nullptr;
}

using SelectContainer = jsontext::raw::Container<const SelectNode*>;

// Opens an object for selection: the members that answer to a selection
// word (kept whole or selected further), or, when none does, an envelope
// whose lists are selected with the same paths and whose other members stay.
// False when the object was written whole ({}).
bool openSelectObject(std::string_view value, const SelectTree& tree, const SelectNode& node,
                      std::string& out, SelectContainer* c, const jsontext::raw::Ends& ends) {
  auto& members = c->members;
  jsontext::raw::objectOfValid(value, &members, &ends);
  jsontext::raw::sortMembers(&members);
  c->close = '}';
  std::string scratch;
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); i++) {
    const std::string* word = matchSelectSegment(members[i].name, node, scratch);
    if (word == nullptr) continue;
    c->ctx.push_back(node.leaf.count(*word) != 0 ? nullptr : &tree[node.prefix.at(*word)]);
    if (kept != i) members[kept] = std::move(members[i]);
    kept++;
  }
  if (kept == 0) {
    bool anyList = std::any_of(members.begin(), members.end(),
                               [](const jsontext::raw::Member& m) { return m.value[0] == '['; });
    if (!anyList) {
      out += "{}";
      return false;
    }
    for (const auto& m : members) c->ctx.push_back(m.value[0] == '[' ? &node : nullptr);
  } else {
    members.resize(kept);
  }
  out += '{';
  return true;
}

// Selection of a document known to be valid, appended compactly. A null
// context keeps the value whole. Works without recursion.
void filterDocument(std::string_view document, const SelectTree& tree, std::string& out) {
  const jsontext::raw::Ends ends(document);
  auto open = [&ends, &tree](std::string_view value, const SelectNode* node, std::string& o,
                      SelectContainer* c) {
    if (node == nullptr) {
      jsontext::raw::appendCompact(o, value);
      return false;
    }
    value = jsontext::raw::trim(value);
    if (value == "null") {
      o += "[]";
      return false;
    }
    if (!value.empty() && value[0] == '[') {
      jsontext::raw::arrayOfValid(value, &c->values, &ends);
      c->fill = node;
      o += '[';
      return true;
    }
    if (!value.empty() && value[0] == '{') return openSelectObject(value, tree, *node, o, c, ends);
    jsontext::raw::appendCompact(o, value);
    return false;
  };
  jsontext::raw::writeNested(out, document, &tree[0], open);
}

// ---- Compaction ------------------------------------------------------------

bool appendObject(std::string& out, const std::vector<jsontext::raw::Member>& members,
                  const std::vector<bool>& keep) {
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members.size(); i++) {
    if (!keep[i]) continue;
    if (!first) out += ',';
    first = false;
    jsontext::raw::appendName(out, members[i].name);
    out += ':';
    if (!jsontext::raw::appendNormalized(out, members[i].value)) return false;
  }
  out += '}';
  return true;
}

std::optional<std::string> compactListFields(std::vector<jsontext::raw::ObjectRow>& rows) {
  const auto& keyFields = compactKeyFields();
  const auto& heavy = compactHeavyFields();
  size_t n = rows.size();
  // For every name: the rows that hold it, then whether it is kept.
  struct NameInfo {
    size_t rows = 0;
    bool keep = false;
  };
  std::unordered_map<std::string, NameInfo> names;
  for (auto& row : rows) {
    if (row.null) continue;
    jsontext::raw::sortMembers(&row.members);
    for (const auto& m : row.members) names[m.name].rows++;
  }
  size_t bar = (4 * n + 4) / 5;
  if (n >= 2) bar = std::min(bar, n - 1);
  for (auto& [name, info] : names) {
    info.keep = keyFields.count(name) != 0 || (info.rows >= bar && heavy.count(name) == 0);
  }
  std::string out = "[";
  std::vector<bool> keep;
  for (size_t r = 0; r < n; r++) {
    if (r > 0) out += ',';
    if (rows[r].null) {
      out += "null";
      continue;
    }
    const auto& members = rows[r].members;
    keep.assign(members.size(), false);
    bool any = false;
    for (size_t i = 0; i < members.size(); i++) {
      keep[i] = names.find(members[i].name)->second.keep;
      any = any || keep[i];
    }
    if (!any) keep.assign(members.size(), true);  // nothing kept: the row stays whole
    if (!appendObject(out, members, keep)) return std::nullopt;
  }
  out += ']';
  return out;
}

// ---- CSV -------------------------------------------------------------------

std::string csvCell(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (auto number = textfmt::PlainNumber(*v)) return *number;  // digits a double would lose stay
  if (v->is_string()) return v->get<std::string>();
  return textfmt::Generic(*v);  // map[k:v], [a b], <nil>, 1e+06
}

// One field of a record, header names included: quoted when it holds a comma,
// a double quote, a line feed or a carriage return (RFC 4180), every double
// quote inside doubled, so a reader finds the same fields and records. The
// cell is an outside value: the quoting is decided on its exact bytes, and
// a terminal shows the quoted text escaped.
void appendCSVField(command::Text& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.AppendOutside(cell);
    return;
  }
  std::string quoted;
  quoted.reserve(cell.size() + 2);
  quoted += '"';
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  out.AppendOutside(quoted);
}

// CSV text is handed to the writer in slices of about this size.
constexpr size_t kCSVSlice = 64 * 1024;

// Numbers as doubles where the double is the same number; any other number
// keeps its digits as number text.
constexpr jsontext::DecodeOptions kViewNumbers{.numbers_as_double = true,
                                               .keep_inexact_numbers = true};
// Rows of a table, cards or CSV: a double only where it is exactly the
// number, so a cell never prints digits of the double that the answer does
// not hold (1e23 is no 99999999999999991611392).
constexpr jsontext::DecodeOptions kRowNumbers{
    .numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true};

// Decodes a list whose elements are all objects (null counts as an empty
// object). nullopt otherwise.
std::optional<Json> decodeObjectList(std::string_view doc) {
  auto decoded = jsontext::Decode(doc, kRowNumbers);
  if (!decoded.ok()) return std::nullopt;
  Json& v = *decoded;
  if (v.is_null()) return Json::array();
  if (!v.is_array()) return std::nullopt;
  for (auto& row : v) {
    if (row.is_null()) {
      row = Json::object();
    } else if (!row.is_object()) {
      return std::nullopt;
    }
  }
  return std::move(v);
}

Writer& orStderr(Writer* err) { return err != nullptr ? *err : Stderr(); }

}  // namespace

std::string camelToKebab(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  char32_t prev = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = utf8::DecodeRune(s, i, &r);
    if (i > 0 && utf8::IsUpper(r) && utf8::IsLower(prev)) out += '-';
    utf8::AppendRune(out, utf8::ToLowerRune(r));
    prev = r;
    i += len;
  }
  return out;
}

std::string filterFields(std::string_view document, std::string_view selectText) {
  std::vector<std::vector<std::string>> paths;
  size_t start = 0;
  while (start <= selectText.size()) {
    size_t comma = selectText.find(',', start);
    if (comma == std::string_view::npos) comma = selectText.size();
    std::string_view entry = utf8::TrimSpace(selectText.substr(start, comma - start));
    if (!entry.empty()) {
      std::vector<std::string> segments;
      size_t s = 0;
      for (;;) {
        size_t dot = entry.find('.', s);
        if (dot == std::string_view::npos) dot = entry.size();
        segments.push_back(utf8::ToLower(entry.substr(s, dot - s)));
        if (dot == entry.size()) break;
        s = dot + 1;
      }
      paths.push_back(std::move(segments));
    }
    start = comma + 1;
  }
  if (paths.empty()) return std::string(document);
  SelectTree tree = buildSelect(paths);

  std::string_view body = jsontext::raw::trim(document);
  if (body.empty() || (body[0] != '[' && body[0] != '{' && body != "null") ||
      !jsontext::raw::valid(body)) {
    return std::string(document);  // neither a list nor an object
  }
  std::string out;
  out.reserve(document.size() / 4);
  filterDocument(body, tree, out);
  return out;
}

std::string compactFields(std::string_view document) {
  if (jsontext::raw::isNull(document)) return "[]";
  if (!jsontext::raw::valid(document)) return std::string(document);
  std::vector<jsontext::raw::ObjectRow> rows;
  if (jsontext::raw::objectListOfValid(document, &rows)) {
    if (auto out = compactListFields(rows)) return std::move(*out);
    return std::string(document);
  }
  std::vector<jsontext::raw::Member> members;
  if (jsontext::raw::objectOfValid(document, &members)) {
    jsontext::raw::sortMembers(&members);
    std::vector<bool> keep(members.size());
    const auto& drop = compactObjectDropFields();
    for (size_t i = 0; i < members.size(); i++) keep[i] = drop.count(members[i].name) == 0;
    std::string out;
    if (appendObject(out, members, keep)) return out;
  }
  return std::string(document);
}

std::string truncateJSONArray(std::string_view document, long long n) {
  if (n <= 0) return std::string(document);
  std::vector<std::string_view> elems;
  if (!jsontext::raw::array(document, &elems) || elems.size() <= static_cast<unsigned long long>(n)) {
    return std::string(document);
  }
  std::string out = "[";
  for (size_t i = 0; i < static_cast<size_t>(n); i++) {
    if (i > 0) out += ',';
    jsontext::raw::appendCompact(out, elems[i]);
  }
  out += ']';
  return out;
}

Error printCSV(Writer& w, std::string_view document) {
  auto rows = decodeObjectList(document);
  if (!rows || rows->empty()) {
    // Exact bytes on a pipe; on a terminal, escaped as any outside value.
    command::Text out;
    out.AppendOutside(document);
    out += '\n';
    return w.Write(out);
  }
  // The columns are every key of every row, sorted: a first pass collects
  // them; then each row is written as it is made, so the text is never held
  // whole (rows that each hold keys of their own make it rows x columns).
  std::vector<std::string> columns;
  {
    std::unordered_set<std::string> seen;
    for (const auto& row : *rows) {
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (seen.insert(it.key()).second) columns.push_back(it.key());
      }
    }
    std::sort(columns.begin(), columns.end());
  }
  std::unordered_map<std::string_view, size_t> columnOf;
  columnOf.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); i++) columnOf.emplace(columns[i], i);
  command::Text out;
  size_t pending = 0;  // bytes in `out`
  auto flushIf = [&w, &out, &pending](size_t over) -> Error {
    if (pending < over) return Error();
    Error e = w.Write(out);
    out = command::Text();
    pending = 0;
    return e;
  };
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) out += ',';
    appendCSVField(out, columns[i]);
    pending += columns[i].size() + 1;
  }
  out += '\n';
  // The row's cells in column order: the empty cells between two keys the
  // row holds are their commas alone.
  std::vector<std::pair<size_t, const Json*>> cells;
  for (const auto& row : *rows) {
    cells.clear();
    for (auto it = row.begin(); it != row.end(); ++it) cells.emplace_back(columnOf.at(it.key()), &*it);
    std::sort(cells.begin(), cells.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t at = 0;  // the column the next cell starts
    for (const auto& [column, value] : cells) {
      out.Append(std::string(column - at, ','));
      std::string cell = csvCell(value);
      pending += cell.size();
      appendCSVField(out, cell);
      at = column;
    }
    // (Rows with no key at all make no column: their lines are empty.)
    if (!columns.empty()) out.Append(std::string(columns.size() - 1 - at, ','));
    out += '\n';
    pending += columns.size() + 1;  // its commas and line feed
    if (Error e = flushIf(kCSVSlice)) return e;
  }
  return flushIf(1);
}

Error printOutput(Writer& w, std::string_view document, bool asJSON, Writer* err, bool color) {
  // Indented text is written as it is made: an answer nested deep grows
  // hundreds of times when indented, and is never held whole.
  if (asJSON || !isTerminal(w)) {
    auto write = [&w](std::string_view piece) { return w.Write(piece); };
    if (Error e = jsontext::IndentStreamed(document, write)) return e;
    return w.Write("\n");
  }
  if (auto rows = decodeObjectList(document); rows && !rows->empty()) {
    if (Error e = printAutoTable(w, *rows, color)) return e;
    if (rows->size() > 24) {
      std::string hint = "\nShowing " + std::to_string(rows->size()) +
                         " results. To narrow: add --limit, --json --select, or filter flags.\n";
      (void)orStderr(err).Write(hint);  // a hint that cannot be shown changes nothing
    }
    return Error();
  }
  if (auto obj = jsontext::Decode(document, kViewNumbers);
      obj.ok() && (obj->is_object() || obj->is_null())) {
    jsontext::EncodeOptions enc;
    enc.indent = 2;
    // JSON leaves DEL and the C1 controls (U+0080-U+009F) unescaped: not on
    // a terminal. The filter completes characters cut between pieces.
    textfmt::TerminalFilter filter;
    std::string text;
    auto write = [&w, &filter, &text](std::string_view piece) {
      text.clear();
      filter.Filter(piece, text);
      return w.Write(text);
    };
    if (Error e = jsontext::EncodeStreamed(*obj, enc, write)) return e;
    text.clear();
    filter.Finish(text);
    text += '\n';
    return w.Write(text);
  }
  // Text of the service that is not JSON: an outside value like any other,
  // so on a terminal its line feeds and tabs show escaped too and it cannot
  // write a line that reads as the program's own.
  command::Text out;
  out.AppendOutside(document);
  out += '\n';
  return w.Write(out);
}

Error printOutputWithFlags(Writer& w, std::string_view document, const OutputOptions& opts,
                           Writer* err) {
  std::string narrowed;
  if (!opts.selectFields.empty()) {
    narrowed = filterFields(document, opts.selectFields);
    document = narrowed;
  } else if (opts.compact) {
    narrowed = compactFields(document);
    document = narrowed;
  }
  if (opts.quiet) return Error();
  if (opts.csv) return printCSV(w, document);
  return printOutput(w, document, opts.asJSON, err, opts.color);
}

Error printJSONFiltered(Writer& w, const nlohmann::json& value, const OutputOptions& opts,
                        Writer* err) {
  return printOutputWithFlags(w, jsontext::Encode(value), opts, err);
}

Error printJSONFiltered(Writer& w, const nlohmann::ordered_json& value,
                        const OutputOptions& opts, Writer* err) {
  return printOutputWithFlags(w, jsontext::Encode(value), opts, err);
}

}  // namespace kelvrin::output
