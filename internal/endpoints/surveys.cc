// The `surveys` group and its commands, built from the endpoint table.
#include "internal/endpoints/surveys.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Builds one leaf from the table row keyed "surveys." plus the name, so "get-click" looks up
// "surveys.get-click". If no row matches, the result is nullptr, and it reaches AddCommand
// unchanged.
std::unique_ptr<command::Command> surveysCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("surveys.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

// Like every leaf here, it is a thin wrapper; what the command does comes entirely from its table
// row.
std::unique_ptr<command::Command> newSurveysCreateClickCmd(cmdcore::rootFlags& flags) {
  return surveysCmd("create-click", flags);
}
std::unique_ptr<command::Command> newSurveysGetClickCmd(cmdcore::rootFlags& flags) {
  return surveysCmd("get-click", flags);
}
// Maps to the row "surveys.list".
std::unique_ptr<command::Command> newSurveysListCmd(cmdcore::rootFlags& flags) { return surveysCmd("list", flags); }
std::unique_ptr<command::Command> newSurveysOpenClickCmd(cmdcore::rootFlags& flags) {
  return surveysCmd("open-click", flags);
}
std::unique_ptr<command::Command> newSurveysReconciliationCountCmd(cmdcore::rootFlags& flags) {
  return surveysCmd("reconciliation-count", flags);
}
std::unique_ptr<command::Command> newSurveysUpdateClickCmd(cmdcore::rootFlags& flags) {
  return surveysCmd("update-click", flags);
}

// Builds the surveys group and adds its six leaves. Each leaf is given the same rootFlags
// reference as the group.
std::unique_ptr<command::Command> newSurveysCmd(cmdcore::rootFlags& flags) {
  auto group =
      newEndpointGroupCmd("surveys", "Rewarded survey discovery and click/qualification flow", flags);
  // Children are added in alphabetical order of their names, so a new leaf belongs in its sorted
  // place.
  group->AddCommand(newSurveysCreateClickCmd(flags));
  group->AddCommand(newSurveysGetClickCmd(flags));
  group->AddCommand(newSurveysListCmd(flags));
  group->AddCommand(newSurveysOpenClickCmd(flags));
  group->AddCommand(newSurveysReconciliationCountCmd(flags));
  // update-click sorts last, after reconciliation-count, so it is added last.
  group->AddCommand(newSurveysUpdateClickCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
