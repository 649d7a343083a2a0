// The `gdpr` group and its commands, built from the endpoint table.
#include "internal/endpoints/gdpr.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// Builds one leaf by joining "gdpr." with the command name to form the table key, so
// "download-file" looks up "gdpr.download-file". If no row matches, the result is nullptr, and
// newGdprCmd passes that to AddCommand just as it would a real command.
std::unique_ptr<command::Command> gdprCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("gdpr.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

// Sits in the unnamed namespace and is not declared in gdpr.h, so unlike the other three leaves it
// is reached only through the group that newGdprCmd builds.
std::unique_ptr<command::Command> newGdprDownloadFileCmd(cmdcore::rootFlags& flags) {
  return gdprCmd("download-file", flags);
}

}  // namespace

std::unique_ptr<command::Command> newGdprCreateRequestCmd(cmdcore::rootFlags& flags) {
  return gdprCmd("create-request", flags);
}
std::unique_ptr<command::Command> newGdprDeleteRequestCmd(cmdcore::rootFlags& flags) {
  return gdprCmd("delete-request", flags);
}
std::unique_ptr<command::Command> newGdprListRequestsCmd(cmdcore::rootFlags& flags) {
  return gdprCmd("list-requests", flags);
}

std::unique_ptr<command::Command> newGdprCmd(cmdcore::rootFlags& flags) {
  // The children are added in alphabetical order of their names, which is also the order of
  // gdpr_test's expected rows. A new leaf belongs in its alphabetical place both here and in that
  // list.
  auto group = newEndpointGroupCmd("gdpr", "Privacy and GDPR data requests", flags);
  group->AddCommand(newGdprCreateRequestCmd(flags));
  group->AddCommand(newGdprDeleteRequestCmd(flags));
  group->AddCommand(newGdprDownloadFileCmd(flags));
  group->AddCommand(newGdprListRequestsCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
