// Endpoint rows of the groups offers, surveys, users.
#include "internal/cli/endpoint.h"

namespace kelvrin::cli {

std::span<const EndpointDef> endUserEndpointRows() { return {}; }

}  // namespace kelvrin::cli
