// The `offers` group and its commands, built from the endpoint table.
#include "internal/endpoints/offers.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Builds one leaf from the table row keyed "offers." plus the name, so "history-details" looks up
// "offers.history-details". If no row matches, the result is nullptr.
std::unique_ptr<command::Command> offersCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("offers.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

std::unique_ptr<command::Command> newOffersHistoryCmd(cmdcore::rootFlags& flags) {
  return offersCmd("history", flags);
}
std::unique_ptr<command::Command> newOffersHistoryDetailsCmd(cmdcore::rootFlags& flags) {
  return offersCmd("history-details", flags);
}
// Maps to the row "offers.list", the only row in this group whose list field offers_test expects
// to be true.
std::unique_ptr<command::Command> newOffersListCmd(cmdcore::rootFlags& flags) { return offersCmd("list", flags); }
std::unique_ptr<command::Command> newOffersStoreAdvertisingIdCmd(cmdcore::rootFlags& flags) {
  return offersCmd("store-advertising-id", flags);
}

// The order of AddCommand calls fixes the child indexes. offers_test reaches list as children()[2]
// and store-advertising-id as children()[3], so reordering these calls breaks those lookups.
std::unique_ptr<command::Command> newOffersCmd(cmdcore::rootFlags& flags) {
  auto group =
      newEndpointGroupCmd("offers", "Games and offers catalog, history, and device identifiers", flags);
  group->AddCommand(newOffersHistoryCmd(flags));
  group->AddCommand(newOffersHistoryDetailsCmd(flags));
  group->AddCommand(newOffersListCmd(flags));
  group->AddCommand(newOffersStoreAdvertisingIdCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
