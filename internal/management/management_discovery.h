// Bounded discovery of a workspace's apps (`management-apps list --all`,
// `--with-names`): walks the pages of the app list trusting only pagination
// that proves itself (a Link header whose next link advances exactly one
// page on the same endpoint, an X-Total-Count that stays constant and
// matches what was read), optionally reads each app's display name, and
// records every shortfall as a coded failure. The result is always printed;
// a run with any failure then fails, so a partial list is never taken for
// all apps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/client/client.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::management {

inline constexpr int kDiscoveryMaxPages = 100;
inline constexpr size_t kDiscoveryMaxApps = 10000;
inline constexpr int64_t kDiscoveryMaxTotal = 10000;
inline constexpr int64_t kDiscoveryMaxStartPage = 1000000;
inline constexpr int kDiscoveryMaxNesting = 4;
inline constexpr size_t kDiscoveryMaxNameBytes = 512;

struct managementAppChoice {
  std::string uuid;
  std::string name;
  std::string name_status;  // not_requested, not_loaded, loaded, not_set, unavailable
};

struct managementDiscoveryFailure {
  std::string code;
  int64_t page = 0;  // 0: none
  std::string uuid;  // empty: none
};

struct managementDiscoveryMeta {
  std::string source = "live";
  std::string workspace_uuid;
  bool complete = false;
  bool enumeration_complete = false;
  bool names_complete = false;
  bool all = false;
  bool with_names = false;
  int pages = 0;
  size_t returned_count = 0;
  std::optional<int64_t> total_count;
  std::vector<managementDiscoveryFailure> failures;
  std::string next_action;
};

struct managementAppDiscovery {
  std::vector<managementAppChoice> data;
  managementDiscoveryMeta meta;
  // {"data": [...], "meta": {...}} with the keys in their documented order.
  std::string toJSON() const;
};

// One page or details request: path and query in, body and pagination
// headers out (a paged request of the management client).
using ManagementPageGetter =
    std::function<client::Response(std::string_view path, const client::Params& query)>;

// 1 to 80 of [A-Za-z0-9_-], at least one letter or digit, and not a
// Workspace API key.
bool validManagementPickerID(std::string_view id);

struct managementDiscoveryRun {
  std::string listPath;  // /workspaces/{workspaceUuid}/apps, filled
  std::string workspaceUUID;
  int64_t startPage = 1;
  int pageSize = 100;
  bool all = false;
  bool withNames = false;
};

// The walk and the names phase. The error is set exactly when a failure was
// recorded.
std::pair<managementAppDiscovery, Error> discoverManagementApps(const cliutil::Context& ctx,
                                                                const ManagementPageGetter& get,
                                                                const managementDiscoveryRun& run);

// The app identifiers of one list page, in order.
Result<std::vector<std::string>> managementPageIDs(std::string_view body);
// Whether the page's Link header holds an acceptable next link.
Result<bool> managementNextPage(const client::PaginationMetadata& meta, int64_t page, int pageSize);

struct managementAppNameResult {
  std::string name;
  std::string status;
  Error err;
};
// The display name from an app's details.
managementAppNameResult managementAppName(std::string_view body, std::string_view uuid);

Error printManagementAppDiscovery(command::Command& cmd, const cmdcore::rootFlags& flags,
                                  const managementAppDiscovery& result);

}  // namespace kelvrin::management
