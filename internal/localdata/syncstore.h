// The sync engine's writers: one batch of page items, or one single-object
// answer, under the sync job's resource word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace kelvrin::localdata {

struct SyncBatchOutcome {
  int stored = 0;
  int missing_id = 0;
  Error error;
};

// Refuses the sensitive types; otherwise UpsertBatch's result unchanged.
SyncBatchOutcome upsertResourceBatch(store::Store& st, std::string_view resource,
                                     const std::vector<std::string>& items);
// Stores one answer: through the typed writer of the resource word, else as
// a generic record under its id (or the resource word when it has none).
Error upsertSingleObject(store::Store& st, std::string_view resource, std::string_view body);
// The store's id rule.
std::string extractID(std::string_view resource, const store::Json& object);

// "sensitive management/callback responses cannot be cached"
const Error& ErrSensitiveResourceNotCached();

}  // namespace kelvrin::localdata
