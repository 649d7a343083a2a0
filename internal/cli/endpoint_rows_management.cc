// Endpoint rows of the groups callbacks-api and management-apps.
#include "internal/cli/endpoint.h"

namespace kelvrin::cli {

std::span<const EndpointDef> managementEndpointRows() { return {}; }

}  // namespace kelvrin::cli
