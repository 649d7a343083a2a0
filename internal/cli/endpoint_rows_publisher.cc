// Endpoint rows of the groups apps, gdpr, publisher-offers, publisher-users and reports.
#include "internal/cli/endpoint.h"

namespace kelvrin::cli {

std::span<const EndpointDef> publisherEndpointRows() { return {}; }

}  // namespace kelvrin::cli
