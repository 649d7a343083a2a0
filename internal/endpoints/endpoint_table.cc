// The endpoint table: one row per API operation that kelvrin offers as a
// command. The rows are constant data kept per area; this joins them once.
#include <vector>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

std::span<const EndpointDef> endpointTable() {
  static const std::vector<EndpointDef> rows = [] {
    std::vector<EndpointDef> all;
    for (auto part : {rewardsEndpointRows(), endUserEndpointRows(), publisherEndpointRows(),
                      callbacksApiEndpointRows()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace kelvrin::endpoints
