// `publisher-offers` and the `publisher-users` group, built from the endpoint
// table.
#include "internal/endpoints/publisher.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Takes the full table key instead of adding a fixed prefix, because this file builds commands
// from two prefixes: "publisher-offers." and "publisher-users.".
std::unique_ptr<command::Command> endpointCmd(std::string_view id, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(id);
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

// delete and profile are file-local and absent from publisher.h, so they are reached only through
// newPublisherUsersCmd.
std::unique_ptr<command::Command> newPublisherUsersDeleteCmd(cmdcore::rootFlags& flags) {
  return endpointCmd("publisher-users.delete", flags);
}
std::unique_ptr<command::Command> newPublisherUsersProfileCmd(cmdcore::rootFlags& flags) {
  return endpointCmd("publisher-users.profile", flags);
}

}  // namespace

// Returns a single leaf, not a group, built from the row "publisher-offers.list". publisher_test
// expects its use to be plain "publisher-offers" and the root to hold it directly.
std::unique_ptr<command::Command> newPublisherOffersPromotedCmd(cmdcore::rootFlags& flags) {
  return endpointCmd("publisher-offers.list", flags);
}

std::unique_ptr<command::Command> newPublisherUsersCreateAuthTokenCmd(cmdcore::rootFlags& flags) {
  return endpointCmd("publisher-users.create-auth-token", flags);
}
std::unique_ptr<command::Command> newPublisherUsersImportCmd(cmdcore::rootFlags& flags) {
  return endpointCmd("publisher-users.import", flags);
}

// The add order fixes the child indexes. publisher_test reads children()[0] as create-auth-token,
// so that call must stay first.
std::unique_ptr<command::Command> newPublisherUsersCmd(cmdcore::rootFlags& flags) {
  auto group =
      newEndpointGroupCmd("publisher-users", "Server-to-server publisher user administration", flags);
  group->AddCommand(newPublisherUsersCreateAuthTokenCmd(flags));
  group->AddCommand(newPublisherUsersDeleteCmd(flags));
  group->AddCommand(newPublisherUsersImportCmd(flags));
  group->AddCommand(newPublisherUsersProfileCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
