// Items, next cursor and has-more flag of the list answer shapes the
// service uses. Members are kept as raw text and decoded only when a rule
// looks at them; only the order of the key tables decides, never the order
// of a body's members.
#include "internal/localdata/envelopes.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/base/strings.h"
#include "internal/cliutil/url.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"

namespace kelvrin::localdata {

namespace {

using Names = std::vector<std::string>;

// Order matters: extractItemsByKnownKeys and isEmptyPageEnvelope try these names in this order,
// and the first that qualifies decides, whatever order the body lists its members in.
const Names kListKeys = {"data", "results", "items", "records", "nodes", "entries", "features",
                         "Data", "Results", "Items", "Records", "Nodes", "Entries", "Features"};
// Members that may wrap a whole envelope one level down. extractPageItems, pageExplicitHasMore and
// isEmptyPageResponse look inside them only after the top level gave no answer.
const Names kWrapperKeys = {"data", "Data", "result", "Result"};
// Skipped by extractSingleObjectArraySibling, so an array of error objects is never taken for the
// page's items.
const std::set<std::string, std::less<>> kDiagnosticKeys = {"errors", "Errors", "warnings",
                                                            "Warnings"};
// Tried in order by findCursorInMap. The first member holding a non-empty string wins.
const Names kCursorKeys = {"next_cursor",     "nextCursor",    "next_token", "nextToken",
                           "cursor",          "next_page_token", "nextPageToken", "page_token",
                           "after",           "end_cursor",    "endCursor"};
// Nested objects searched for kCursorKeys, in this order, only when the top level held no cursor.
const Names kCursorContainerKeys = {"response_metadata", "additional_data", "pagination", "meta",
                                    "paging"};
const Names kNextURLKeys = {"next", "next_url"};
// The first of these that holds a JSON true or false decides. A string such as "true" is passed
// over.
const Names kHasMoreKeys = {"has_more", "hasMore", "has_next", "hasNext", "next_page"};
const std::set<std::string, std::less<>> kZeroCountKeys = {
    "count", "total", "Count", "Total", "TotalCount", "totalCount", "total_count"};

// Names treated as paging bookkeeping by hasExactlyOneNullArrayWithZeroCount: any non-null member
// outside this set means the object is not an empty page. The set is built once, on first call.
const std::set<std::string, std::less<>>& syncEnvelopeKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "data", "results", "items", "Data", "Results", "Items", "next_cursor", "nextCursor",
      "NextCursor", "next_token", "nextToken", "NextToken", "next_page_token", "nextPageToken",
      "NextPageToken", "page_token", "pageToken", "PageToken", "end_cursor", "endCursor",
      "EndCursor", "start_cursor", "startCursor", "StartCursor", "cursor", "Cursor", "after",
      "After", "before", "Before", "has_more", "hasMore", "HasMore", "has_next", "hasNext",
      "HasNext", "next_page", "nextPage", "NextPage", "previous_page", "previousPage",
      "PreviousPage", "page", "Page", "page_size", "pageSize", "PageSize", "per_page", "perPage",
      "PerPage", "total", "Total", "count", "Count", "size", "Size", "total_count", "totalCount",
      "TotalCount", "success", "status", "message", "error", "errors", "warnings", "Warnings",
      "ok", "Ok", "links", "meta", "pagination", "response_metadata", "paging", "next", "prev",
      "previous", "first", "last"};
  return keys;
}

bool isListKey(std::string_view name) {
  for (const auto& k : kListKeys) {
    if (k == name) return true;
  }
  return false;
}

// Points into `o`, so it is valid only while `o` lives unchanged. Returns nullptr when the name is
// absent.
const std::string* member(const cmdcore::RawObject& o, const std::string& name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

bool literalNull(std::string_view raw) { return jsontext::raw::trim(raw) == "null"; }

// A JSON array (the literal null is none).
std::optional<std::vector<std::string_view>> asArray(std::string_view raw) {
  std::vector<std::string_view> elements;
  // The element views point into `raw`, so they must not outlive it.
  if (!jsontext::raw::array(raw, &elements)) return std::nullopt;
  return elements;
}

bool decodesAsObject(std::string_view raw) {
  std::vector<jsontext::raw::Member> members;
  // The members are thrown away; only whether `raw` parses as an object matters.
  return jsontext::raw::object(raw, &members);
}

std::optional<std::string> asString(std::string_view raw) {
  std::string_view t = jsontext::raw::trim(raw);
  // Anything not opening with a quote is rejected before a full decode. The decode resolves
  // escapes, so the result is the unescaped text.
  if (t.empty() || t.front() != '"') return std::nullopt;
  auto v = jsontext::Decode(t);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> asBool(std::string_view raw) {
  std::string_view t = jsontext::raw::trim(raw);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

// Only the first element is checked: [{}, 1] counts as an array of objects.
bool isObjectArray(std::string_view raw) {
  auto a = asArray(raw);
  return a && !a->empty() && decodesAsObject((*a)[0]);
}

std::vector<std::string> toStrings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

}  // namespace

FoundPageItems extractObjectArray(std::string_view raw) {
  auto a = asArray(raw);
  // An empty array is "not found", so extractItemsByKnownKeys moves on to its next key. The
  // elements are copied because the views point into `raw`.
  if (!a || a->empty() || !decodesAsObject((*a)[0])) return {};
  return {toStrings(*a), true};
}

FoundPageItems extractItemsByKnownKeys(const cmdcore::RawObject& object) {
  for (const auto& key : kListKeys) {
    if (const std::string* v = member(object, key)) {
      FoundPageItems found = extractObjectArray(*v);
      if (found.found) return found;
    }
  }
  return {};
}

// Exactly one qualifying member is required. With two arrays of objects (say "users" and "groups")
// the choice is ambiguous and nothing is found, so member order never matters.
FoundPageItems extractSingleObjectArraySibling(const cmdcore::RawObject& object) {
  const std::string* only = nullptr;
  int count = 0;
  for (const auto& [name, value] : object) {
    if (kDiagnosticKeys.count(name) != 0) continue;
    if (isObjectArray(value)) {
      ++count;
      only = &value;
    }
  }
  if (count != 1) return {};
  return extractObjectArray(*only);
}

FoundPageItems extractItemsFromEnvelope(const cmdcore::RawObject& object) {
  FoundPageItems found = extractItemsByKnownKeys(object);
  if (found.found) return found;
  return extractSingleObjectArraySibling(object);
}

std::string findCursorInMap(const cmdcore::RawObject& object, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (const std::string* v = member(object, name)) {
      auto s = asString(*v);
      // A number, a null or an empty string under a cursor name is skipped; "" returned means no
      // cursor.
      if (s && !s->empty()) return *s;
    }
  }
  return "";
}

bool isFollowableNextURL(std::string_view text) {
  const std::string lower = strings::ToLower(text.substr(0, 4));
  return lower == "http" || (!text.empty() && text.front() == '/') ||
         text.find('?') != std::string_view::npos;
}

std::string cursorFromNextURL(std::string_view url, std::string_view cursorParam) {
  // The caller's parameter is tried first, then the fallbacks that differ from it. For
  // "/x?starting_after=&after=abc" with cursorParam "starting_after", the empty first value is
  // passed over, and the result is "abc" from "after".
  std::vector<std::string> candidates = {std::string(cursorParam)};
  for (std::string_view extra : {"page[cursor]", "cursor", "after"}) {
    if (extra != cursorParam) candidates.emplace_back(extra);
  }
  // The query of an absolute or relative URL; nothing when it does not parse.
  cliutil::URLParts parts;
  if (!cliutil::ParseURLReference(url, &parts)) return "";
  std::vector<cliutil::QueryPair> query = cliutil::ParseQuery(parts.query);
  for (const auto& name : candidates) {
    for (const auto& [k, v] : query) {
      if (k == name) {
        if (!v.empty()) return v;
        // A later repeat of the same parameter is never consulted, even when it holds a value.
        break;  // only the first value of a parameter counts
      }
    }
  }
  return "";
}

// Unlike the top-level next URL, links.next is not checked by isFollowableNextURL before its query
// is read.
std::string nextCursorFromLinks(const cmdcore::RawObject& object, std::string_view cursorParam) {
  const std::string* links = member(object, "links");
  if (links == nullptr) return "";
  auto l = cmdcore::decodeRawObject(*links);
  if (!l) return "";
  const std::string* next = member(*l, "next");
  if (next == nullptr) return "";
  auto s = asString(*next);
  if (!s || s->empty()) return "";
  return cursorFromNextURL(*s, cursorParam);
}

std::string nextCursorFromTopLevelURL(const cmdcore::RawObject& object, std::string_view cursorParam) {
  for (const auto& key : kNextURLKeys) {
    const std::string* v = member(object, key);
    if (v == nullptr) continue;
    auto s = asString(*v);
    if (!s || s->empty() || !isFollowableNextURL(*s)) continue;
    return cursorFromNextURL(*s, cursorParam);
  }
  return "";
}

// Sources in order: links.next, top-level cursor names, container objects, top-level next URL.
// Finding any cursor sets has_more even when the body says false.
PageCursor extractPaginationFromEnvelope(const cmdcore::RawObject& object, std::string_view cursorParam) {
  PageCursor out;
  out.next_cursor = nextCursorFromLinks(object, cursorParam);
  if (out.next_cursor.empty()) out.next_cursor = findCursorInMap(object, kCursorKeys);
  if (out.next_cursor.empty()) {
    for (const auto& key : kCursorContainerKeys) {
      const std::string* v = member(object, key);
      if (v == nullptr) continue;
      auto c = cmdcore::decodeRawObject(*v);
      if (!c) continue;
      out.next_cursor = findCursorInMap(*c, kCursorKeys);
      if (!out.next_cursor.empty()) break;
    }
  }
  if (out.next_cursor.empty()) out.next_cursor = nextCursorFromTopLevelURL(object, cursorParam);
  auto [flag, found] = envelopeExplicitHasMore(object);
  out.has_more = found && flag;
  if (!out.next_cursor.empty()) out.has_more = true;
  return out;
}

// A top-level array keeps every element, objects or not, and has no cursor. null, or a body that
// is no object, gives an empty page.
PageItems extractPageItems(std::string_view body, std::string_view cursorParam) {
  PageItems out;
  if (literalNull(body)) return out;
  if (auto a = asArray(body)) {
    out.items = toStrings(*a);
    return out;
  }
  auto o = cmdcore::decodeRawObject(body);
  if (!o) return out;
  auto withPagination = [&](std::vector<std::string> items, const cmdcore::RawObject& from) {
    PageCursor c = extractPaginationFromEnvelope(from, cursorParam);
    return PageItems{std::move(items), std::move(c.next_cursor), c.has_more};
  };
  // Top-level list keys win over wrapper members, and both win over a lone array-of-objects
  // sibling.
  if (FoundPageItems f = extractItemsByKnownKeys(*o); f.found) {
    return withPagination(std::move(f.items), *o);
  }
  for (const auto& key : kWrapperKeys) {
    const std::string* v = member(*o, key);
    if (v == nullptr) continue;
    auto w = cmdcore::decodeRawObject(*v);
    if (!w) continue;
    FoundPageItems f = extractItemsFromEnvelope(*w);
    if (!f.found) continue;
    PageCursor inner = extractPaginationFromEnvelope(*w, cursorParam);
    PageCursor outer = extractPaginationFromEnvelope(*o, cursorParam);
    out.items = std::move(f.items);
    // The wrapped envelope's cursor is preferred. has_more is true if either level reports more.
    out.next_cursor = !inner.next_cursor.empty() ? inner.next_cursor : outer.next_cursor;
    out.has_more = inner.has_more || outer.has_more;
    return out;
  }
  if (FoundPageItems f = extractSingleObjectArraySibling(*o); f.found) {
    return withPagination(std::move(f.items), *o);
  }
  return out;
}

// Returns (flag, found). found is false when no name holds a boolean literal.
std::pair<bool, bool> envelopeExplicitHasMore(const cmdcore::RawObject& object) {
  for (const auto& key : kHasMoreKeys) {
    if (const std::string* v = member(object, key)) {
      if (auto b = asBool(*v)) return {*b, true};
    }
  }
  return {false, false};
}

std::pair<bool, bool> pageExplicitHasMore(std::string_view body) {
  // A body that is no object gives (false, false). Otherwise the top level decides first, then
  // each wrapper in order.
  auto o = cmdcore::decodeRawObject(body);
  if (!o) return {false, false};
  auto top = envelopeExplicitHasMore(*o);
  if (top.second) return top;
  for (const auto& key : kWrapperKeys) {
    const std::string* v = member(*o, key);
    if (v == nullptr) continue;
    auto w = cmdcore::decodeRawObject(*v);
    if (!w) continue;
    auto inner = envelopeExplicitHasMore(*w);
    if (inner.second) return inner;
  }
  return {false, false};
}

bool isZeroCountField(std::string_view name, std::string_view raw) {
  if (kZeroCountKeys.count(name) == 0 || literalNull(raw)) return false;
  std::string_view t = jsontext::raw::trim(raw);
  // Only text opening like a number is decoded, so strings, objects and arrays are skipped
  // cheaply. Because the value is decoded as a double, 0, -0, 0.0 and 0e5 all count as zero.
  if (t.empty() || !(t.front() == '-' || std::isdigit(static_cast<unsigned char>(t.front())))) {
    return false;
  }
  auto v = jsontext::Decode(t, {.numbers_as_double = true});
  return v.ok() && v->is_number() && v->get<double>() == 0.0;
}

// Example: {"data":null,"total":0,"page":1} gives true. Adding "user":"x" (non-null, outside the
// envelope set) gives false. "errors":null is in the set but is not a list key, so it is not
// counted among the nulls.
bool hasExactlyOneNullArrayWithZeroCount(const cmdcore::RawObject& object) {
  bool zero = false;
  int nulls = 0;
  const auto& envelope = syncEnvelopeKeys();
  for (const auto& [name, value] : object) {
    if (isZeroCountField(name, value)) {
      zero = true;
      continue;
    }
    const bool inEnvelope = envelope.count(name) != 0;
    if (literalNull(value)) {
      if (isListKey(name) || !inEnvelope) ++nulls;
      continue;
    }
    if (!inEnvelope) return false;
  }
  return nulls == 1 && zero;
}

// Any member name counts; two empty arrays give false.
bool hasExactlyOneEmptyArray(const cmdcore::RawObject& object) {
  int count = 0;
  for (const auto& [name, value] : object) {
    auto a = asArray(value);
    if (a && a->empty()) ++count;
  }
  return count == 1;
}

bool envelopeReportsFailure(const cmdcore::RawObject& object) {
  // A boolean "success" decides alone, and "status" is then never read. A non-boolean value is
  // skipped.
  for (const char* key : {"success", "Success"}) {
    if (const std::string* v = member(object, key)) {
      if (auto b = asBool(*v)) return !*b;
    }
  }
  for (const char* key : {"status", "Status"}) {
    if (const std::string* v = member(object, key)) {
      if (auto s = asString(*v)) {
        const std::string lower = strings::ToLower(*s);
        // Case-insensitive: "FAILED" matches, "failure" does not.
        return lower == "fail" || lower == "error" || lower == "failed";
      }
    }
  }
  return false;
}

// The first non-null array under a list key decides: empty gives true, and a first element that is
// an object gives false. An array of non-objects moves on to the next key.
bool isEmptyPageEnvelope(const cmdcore::RawObject& object) {
  for (const auto& key : kListKeys) {
    const std::string* v = member(object, key);
    if (v == nullptr || literalNull(*v)) continue;
    auto a = asArray(*v);
    if (!a) continue;
    if (a->empty()) return true;
    if (decodesAsObject((*a)[0])) return false;
  }
  return hasExactlyOneNullArrayWithZeroCount(object) || hasExactlyOneEmptyArray(object);
}

bool isEmptyPageResponse(std::string_view body) {
  if (!literalNull(body)) {
    // A top-level array is an empty page only when it has no elements.
    if (auto a = asArray(body)) return a->empty();
  }
  std::optional<cmdcore::RawObject> o;
  if (literalNull(body)) {
    // A null body becomes an empty object. No check below matches an empty object, so such a body
    // gives false.
    o = cmdcore::RawObject{};
  } else {
    o = cmdcore::decodeRawObject(body);
  }
  if (!o) return false;
  if (isEmptyPageEnvelope(*o)) return true;
  for (const auto& key : kWrapperKeys) {
    const std::string* v = member(*o, key);
    if (v == nullptr) continue;
    // A null wrapper means an empty page only when the outer object reports failure, e.g.
    // {"data":null,"success":false}.
    if (literalNull(*v)) {
      if (envelopeReportsFailure(*o)) return true;
      continue;
    }
    auto w = cmdcore::decodeRawObject(*v);
    if (w && isEmptyPageEnvelope(*w)) return true;
  }
  return false;
}

}  // namespace kelvrin::localdata
