// The `reports` group and its commands, built from the endpoint table.
#include "internal/endpoints/reports.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

std::unique_ptr<command::Command> reportsCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("reports.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

std::unique_ptr<command::Command> newReportsAppRevenueCmd(cmdcore::rootFlags& flags) {
  return reportsCmd("app-revenue", flags);
}
std::unique_ptr<command::Command> newReportsPublisherReportCmd(cmdcore::rootFlags& flags) {
  return reportsCmd("publisher-report", flags);
}

std::unique_ptr<command::Command> newReportsCmd(cmdcore::rootFlags& flags) {
  auto group = newEndpointGroupCmd("reports", "Revenue and publisher reporting", flags);
  group->AddCommand(newReportsAppRevenueCmd(flags));
  group->AddCommand(newReportsPublisherReportCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
