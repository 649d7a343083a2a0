// The sync engine's two writers.
#include "internal/localdata/syncstore.h"

#include <nlohmann/json.hpp>

#include "internal/localdata/writethrough.h"

namespace kelvrin::localdata {

// A function-local static, so every caller gets the same Error object and can compare against it
// with Is.
const Error& ErrSensitiveResourceNotCached() {
  static const Error err =
      Error::Sentinel("sensitive management/callback responses cannot be cached");
  return err;
}

SyncBatchOutcome upsertResourceBatch(store::Store& st, std::string_view resource,
                                     const std::vector<std::string>& items) {
  // The refusal happens before the store is touched and reports zero counts.
  if (isSensitiveResourceType(resource)) return {0, 0, ErrSensitiveResourceNotCached()};
  auto outcome = st.UpsertBatch(resource, items);
  return {outcome.counts.stored, outcome.counts.missing_id, outcome.error};
}

std::string extractID(std::string_view resource, const store::Json& object) {
  return store::ExtractResourceID(resource, object);
}

Error upsertSingleObject(store::Store& st, std::string_view resource, std::string_view body) {
  if (isSensitiveResourceType(resource)) return ErrSensitiveResourceNotCached();
  auto object = store::DecodeJSONObject(body);
  // A body that is not a JSON object, such as a string, an array or non-JSON text, is stored whole
  // with the resource word as its id.
  if (!object.ok()) return st.Upsert(resource, resource, body);
  // The typed writers take the raw body and apply their own rules. For example, apps refuses an
  // object without an id.
  if (resource == "apps") return st.UpsertApps(body);
  if (resource == "gdpr") return st.UpsertGdpr(body);
  if (resource == "users") return st.UpsertUsers(body);
  if (resource == "offers") return st.UpsertOffers(body);
  if (resource == "reports") return st.UpsertReports(body);
  if (resource == "rewards") return st.UpsertRewards(body);
  if (resource == "surveys") return st.UpsertSurveys(body);
  if (resource == "publisher-users") return st.UpsertPublisherUsers(body);
  if (resource == "publisher-offers") return st.UpsertPublisherOffers(body);
  std::string id = extractID(resource, *object);
  // With no id, every answer for the word lands on one record, so each new answer replaces the
  // last.
  if (id.empty()) id = std::string(resource);
  return st.Upsert(resource, id, body);
}

}  // namespace kelvrin::localdata
