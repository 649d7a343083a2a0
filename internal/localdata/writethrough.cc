// Write-through of read answers and write-back of mutation answers.
#include "internal/localdata/writethrough.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/client/client.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/store/store.h"

namespace kelvrin::localdata {

namespace {

// Keys that may hold the answer's list, tried in this order; the first one that holds an array
// wins.
constexpr std::array<std::string_view, 14> kListKeys = {
    "data", "results", "items", "records", "nodes", "entries", "features",
    "Data", "Results", "Items", "Records", "Nodes", "Entries", "Features"};
// Keys whose object value is searched one level down for a list.
constexpr std::array<std::string_view, 4> kWrapperKeys = {"data", "Data", "result", "Result"};

// Members that describe an answer rather than hold its entities. They are skipped when looking for
// a lone list member, and an object made only of them is treated as an empty wrapper.
const std::set<std::string, std::less<>>& writeThroughEnvelopeKeys() {
  static const std::set<std::string, std::less<>> keys = {
      // list holders
      "results", "data", "items", "records", "nodes", "entries", "features", "Results", "Data",
      "Items", "Records", "Nodes", "Entries", "Features",
      // cursors
      "next_cursor", "nextCursor", "next_page_token", "nextPageToken", "page_token", "pageToken",
      "end_cursor", "endCursor", "start_cursor", "startCursor", "cursor", "after", "before",
      // paging flags and counts
      "has_more", "hasMore", "has_next", "hasNext", "next_page", "previous_page", "page",
      "page_size", "per_page", "total", "count", "size", "total_count", "totalCount",
      // status
      "success", "status", "message", "error", "errors", "Errors", "warnings", "Warnings",
      // links and metadata
      "links", "meta", "pagination", "response_metadata", "paging", "next", "prev", "previous",
      "first", "last"};
  return keys;
}

// The elements of a JSON array (not null); nothing for any other value.
std::optional<std::vector<std::string>> decodeWriteThroughArray(std::string_view raw) {
  std::vector<std::string_view> elements;
  // Elements are kept as raw JSON text, copied out of the views.
  if (!jsontext::raw::array(raw, &elements)) return std::nullopt;
  return std::vector<std::string>(elements.begin(), elements.end());
}

std::optional<std::vector<std::string>> decodeWriteThroughNonEmptyArray(std::string_view raw) {
  auto a = decodeWriteThroughArray(raw);
  if (!a || a->empty()) return std::nullopt;
  return a;
}

bool decodesAsObject(std::string_view raw) {
  std::vector<jsontext::raw::Member> members;
  return jsontext::raw::object(raw, &members);
}

using Decoder = std::optional<std::vector<std::string>> (*)(std::string_view);

// Finds the one non-envelope member that holds the list. Example: {"total":2,"users":[{"id":1}]}
// yields the users elements. Any non-envelope member the decoder rejects, such as a string, means
// no list was found.
FoundItems extractWriteThroughSingleArraySibling(const cmdcore::RawObject& object, Decoder decode) {
  const auto& envelope = writeThroughEnvelopeKeys();
  int candidates = 0;
  FoundItems out;
  for (const auto& [key, value] : object) {
    if (envelope.count(key) != 0) continue;
    auto array = decode(value);
    if (!array) return FoundItems{};
    // An array of scalars is neither a candidate nor a reason to give up; an empty array counts
    // only with the plain decoder.
    if (array->empty() || decodesAsObject((*array)[0])) {
      ++candidates;
      out.items = std::move(*array);
    }
  }
  // No candidate or two candidates leave the list ambiguous, so nothing is found.
  if (candidates != 1) return FoundItems{};
  out.found = true;
  return out;
}

// An answer of this many records or more is written as a sync writes its
// pages (see store::Options::batch_writer); a smaller one keeps the store's
// small page cache.
constexpr size_t kBatchWriterItems = 100;

std::unique_ptr<store::Store> openWriteStore(const cliutil::Context& ctx, const base::Environment& env,
                                             size_t items) {
  store::Options options;
  // Items counted before any filtering choose the writer mode; 100 or more uses the batch writer.
  options.batch_writer = items >= kBatchWriterItems;
  auto st = store::Store::OpenWithContext(ctx, defaultDBPath("kelvrin", env), options);
  // An unopenable store makes both writers silently do nothing.
  if (!st.ok()) return nullptr;
  return std::move(*st);
}

// True when the answer may be kept: a service's answer (not a dry run's or
// verify mode's, not a file) of a type that is not sensitive.
bool storable(std::string_view resourceType, const client::Response& answer) {
  return !isSensitiveResourceType(resourceType) && !answer.dry_run && !answer.verify_noop &&
         !answer.binary;
}

bool mutationResponseHasID(std::string_view resourceType, std::string_view text) {
  auto object = store::DecodeJSONObject(text);
  // An empty object or a non-object yields no id.
  if (!object.ok() || !object->is_object() || object->empty()) return false;
  return !store::ExtractResourceID(resourceType, *object).empty();
}

std::vector<std::string> mutationResponseItemsFromPayload(std::string_view resourceType,
                                                          std::string_view payload) {
  std::string_view t = jsontext::raw::trim(payload);
  // Empty or null payloads yield no items.
  if (t.empty() || t == "null") return {};
  std::vector<std::string> out;
  // For an array, elements without an id are dropped. An array with none yields an empty result
  // rather than being stored whole.
  if (auto array = decodeWriteThroughArray(t)) {
    for (auto& item : *array) {
      if (mutationResponseHasID(resourceType, item)) out.push_back(std::move(item));
    }
    return out;
  }
  // A single object is kept only if an id can be extracted for the resource type.
  if (mutationResponseHasID(resourceType, t)) out.emplace_back(t);
  return out;
}

// The value of `data` in a success envelope; the payload itself otherwise.
std::string mutationResponsePayload(std::string_view payload) {
  auto object = cmdcore::decodeRawObject(payload);
  if (!object) return std::string(payload);
  auto status = object->find("status");
  auto data = object->find("data");
  // Unwraps only when both status and data are present and status is the string "ok", "OK",
  // "success" or "Success". For example, {"status":"ok","data":{"id":1}} gives {"id":1}.
  if (status == object->end() || data == object->end()) return std::string(payload);
  auto s = jsontext::Decode(status->second);
  if (!s.ok() || !s->is_string()) return std::string(payload);
  const std::string text = s->get<std::string>();
  if (text == "ok" || text == "OK" || text == "success" || text == "Success") return data->second;
  return std::string(payload);
}

}  // namespace

bool isSensitiveResourceType(std::string_view resourceType) {
  // Exactly these two types are refused by storable.
  return resourceType == "management-apps" || resourceType == "callbacks-api";
}

FoundItems extractNestedWriteThroughListItems(const cmdcore::RawObject& object) {
  // Uses the plain decoder, so an empty array under a list key counts as found with no items. The
  // caller then stores nothing rather than falling back to the whole object.
  for (std::string_view key : kListKeys) {
    auto it = object.find(std::string(key));
    if (it == object.end()) continue;
    if (auto array = decodeWriteThroughArray(it->second)) return FoundItems{std::move(*array), true};
  }
  return extractWriteThroughSingleArraySibling(object, decodeWriteThroughArray);
}

// Three passes in order: list keys holding a non-empty array, then objects under wrapper keys
// searched one level down, then a lone non-envelope array member.
FoundItems extractWriteThroughListItems(const cmdcore::RawObject& object) {
  for (std::string_view key : kListKeys) {
    auto it = object.find(std::string(key));
    if (it == object.end()) continue;
    if (auto array = decodeWriteThroughNonEmptyArray(it->second)) {
      return FoundItems{std::move(*array), true};
    }
  }
  for (std::string_view key : kWrapperKeys) {
    auto it = object.find(std::string(key));
    // A null wrapper is skipped, not treated as found-empty.
    if (it == object.end() || jsontext::raw::isNull(it->second)) continue;
    auto inner = cmdcore::decodeRawObject(it->second);
    if (!inner) continue;
    FoundItems nested = extractNestedWriteThroughListItems(*inner);
    if (nested.found) return nested;
  }
  return extractWriteThroughSingleArraySibling(object, decodeWriteThroughNonEmptyArray);
}

bool writeThroughEntities(std::string_view data, std::vector<std::string>* out) {
  // A top-level non-empty array is the list itself; "[]" fails here and again as an object, so it
  // stores nothing.
  if (auto array = decodeWriteThroughNonEmptyArray(data)) {
    *out = std::move(*array);
    return true;
  }
  auto object = cmdcore::decodeRawObject(data);
  if (!object) return false;
  FoundItems found = extractWriteThroughListItems(*object);
  if (found.found) {
    // A list that was found but is empty, such as {"data":{"items":[]}}, means nothing to store.
    if (found.items.empty()) return false;
    *out = std::move(found.items);
    return true;
  }
  if (object->empty()) return false;
  bool listKeyHoldsArray = false;
  for (std::string_view key : kListKeys) {
    auto it = object->find(std::string(key));
    if (it != object->end() && decodeWriteThroughArray(it->second)) {
      listKeyHoldsArray = true;
      break;
    }
  }
  // An object whose only members are envelope keys and which has a list key holding an array, such
  // as {"data":[],"total":0}, is an empty page, not an entity.
  if (listKeyHoldsArray) {
    bool allEnvelope = true;
    for (const auto& [key, value] : *object) {
      if (writeThroughEnvelopeKeys().count(key) == 0) {
        allEnvelope = false;
        break;
      }
    }
    if (allEnvelope) return false;
  }
  *out = {std::string(data)};
  return true;
}

void writeThroughCache(const cliutil::Context& ctx, const base::Environment& env, std::string_view resourceType,
                       const client::Response& answer, bool isList, std::string_view path,
                       const ReadHeaders* headers) {
  if (!storable(resourceType, answer)) return;
  const std::string& data = answer.data;

  std::vector<std::string> entities;
  const bool hasEntities = writeThroughEntities(data, &entities);
  // The user scope comes from the read headers; empty means no per-user key.
  const std::string user = readUserScope(headers);
  // What the same read looks up when it is answered offline: the whole
  // answer under the path's record key for a single read, the items under
  // the user's key for a list read made for one user.
  std::optional<std::string> readRecord;
  if (!isList && jsontext::Valid(data)) {
    std::string key = readRecordID(path);
    // A path with no record key keeps no whole answer.
    if (!key.empty()) readRecord = user.empty() ? key : userScopedRecordID(key, user);
  }
  std::optional<std::string> userListRecord;
  if (isList && !user.empty() && jsontext::Valid(data)) {
    // Unlike the single read, the key is used even when readRecordID returns empty.
    userListRecord = userScopedRecordID(readRecordID(path), user);
  }
  // Opens no store when there is nothing to write.
  if (!hasEntities && !readRecord && !userListRecord) return;

  auto st = openWriteStore(ctx, env, entities.size());
  if (!st) return;
  if (hasEntities) {
    // For a single read, entities lacking an id for the type are dropped. A plain object answer
    // without an id is then kept only under the read record.
    if (!isList) {
      // The whole answer is kept under the read's own key below, so only
      // entities with an id of their own are worth a record (and items
      // without one are no loss to warn about).
      std::vector<std::string> withID;
      for (auto& e : entities) {
        auto object = store::DecodeJSONObject(e);
        if (object.ok() && !store::ExtractResourceID(resourceType, *object).empty()) {
          withID.push_back(std::move(e));
        }
      }
      entities = std::move(withID);
    }
    if (!entities.empty()) (void)st->UpsertBatch(resourceType, entities);
  }
  // Kept answers are no entities of the type: they go under its answer
  // type, where counts and lists of the type never see them.
  const std::string answerType = readAnswerType(resourceType);
  if (readRecord) (void)st->Upsert(answerType, *readRecord, data);
  // The user's list is rebuilt from the answer as a compact JSON array. An answer with no entities
  // is stored as "[]", so an offline read for that user finds an empty list.
  if (userListRecord) {
    std::string array = "[";
    bool first = true;
    if (hasEntities) {
      std::vector<std::string> all;
      writeThroughEntities(data, &all);
      for (const auto& e : all) {
        if (!first) array += ',';
        jsontext::raw::appendCompact(array, e);
        first = false;
      }
    }
    array += ']';
    (void)st->Upsert(answerType, *userListRecord, array);
  }
  (void)st->Close();
}

std::vector<std::string> mutationResponseEntityItems(std::string_view resourceType,
                                                     std::string_view data,
                                                     std::string_view responsePath) {
  std::string payload(data);
  std::string_view p = responsePath;
  // A leading "$." is dropped, so "$.data.item" and "data.item" name the same member.
  if (p.substr(0, 2) == "$.") p.remove_prefix(2);
  if (!p.empty()) {
    if (auto object = cmdcore::decodeRawObject(data)) {
      // A path that is not found leaves the whole answer as the payload.
      if (auto at = cmdcore::rawAtPath(*object, p)) payload = *at;
    }
  }
  // Tries the payload as is, then its success-envelope data. With no responsePath it finally tries
  // data of an object lacking status. The first non-empty result wins.
  auto items = mutationResponseItemsFromPayload(resourceType, payload);
  if (!items.empty()) return items;
  payload = mutationResponsePayload(payload);
  items = mutationResponseItemsFromPayload(resourceType, payload);
  if (!items.empty()) return items;
  if (responsePath.empty()) {
    if (auto object = cmdcore::decodeRawObject(payload)) {
      auto data_it = object->find("data");
      if (object->count("status") == 0 && data_it != object->end()) {
        return mutationResponseItemsFromPayload(resourceType, data_it->second);
      }
    }
  }
  return {};
}

void writeMutationResponseToStore(const cliutil::Context& ctx, const base::Environment& env,
                                  std::string_view resourceType, const client::Response& answer,
                                  std::string_view responsePath) {
  if (!storable(resourceType, answer)) return;
  auto items = mutationResponseEntityItems(resourceType, answer.data, responsePath);
  // Nothing with an id means no store is opened.
  if (items.empty()) return;
  auto st = openWriteStore(ctx, env, items.size());
  if (!st) return;
  (void)st->UpsertBatch(resourceType, items);
  (void)st->Close();
}

}  // namespace kelvrin::localdata
