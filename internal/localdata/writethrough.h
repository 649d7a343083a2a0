// Write-through of read answers and write-back of mutation answers into the
// local store. Both are best-effort: nothing here fails a command or prints
// anything of its own (the store may print its warnings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/cmdcore/errors.h"
#include "internal/localdata/local_records.h"

namespace kelvrin::client {
struct Response;
}

namespace kelvrin::localdata {

// Resource types whose answers are never stored: workspace app
// configuration and callback test answers.
bool isSensitiveResourceType(std::string_view resourceType);

// Stores the entities of a successful live GET under the resource type. A
// read that is not a list also keeps its whole answer under the path's
// record key (qualified by the X-User-Id header when one is given); a list
// read made for an end user keeps its items under that user's key. Both
// kept answers go under readAnswerType(resourceType), not the type. Only a
// service's answer is stored: never the client's own outcomes (dry run,
// verify mode's no-op), never a file, never the sensitive types.
// The store is the one at defaultDBPath under the environment's HOME.
void writeThroughCache(const cliutil::Context& ctx, const base::Environment& env, std::string_view resourceType,
                       const client::Response& answer, bool isList = true,
                       std::string_view path = {}, const ReadHeaders* headers = nullptr);

// Stores the entities of a successful mutation answer (objects with an id:
// the answer itself, the elements of a list, or `data` of a success
// envelope). `responsePath` names the entity inside the answer as a dotted
// path ("" for the whole answer). Stores what writeThroughCache would.
void writeMutationResponseToStore(const cliutil::Context& ctx, const base::Environment& env,
                                  std::string_view resourceType, const client::Response& answer,
                                  std::string_view responsePath);

// The entity list of a read answer, by the write-through's rules; false
// when the answer holds nothing to store.
bool writeThroughEntities(std::string_view data, std::vector<std::string>* out);

// Rule pieces, exposed for tests.
struct FoundItems {
  std::vector<std::string> items;
  bool found = false;
};
FoundItems extractWriteThroughListItems(const cmdcore::RawObject& object);
FoundItems extractNestedWriteThroughListItems(const cmdcore::RawObject& object);
std::vector<std::string> mutationResponseEntityItems(std::string_view resourceType,
                                                     std::string_view data,
                                                     std::string_view responsePath);

}  // namespace kelvrin::localdata
