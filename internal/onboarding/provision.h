// Provisioning: carries out a valid setup plan against the service with a
// checkpoint in the state file before every step that changes the service
// and a typed human approval before every write.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"
#include "internal/onboarding/management.h"

namespace kelvrin::onboarding {

// Answers whether a person approved the operation.
using Approver = std::function<bool(const Approval&)>;

// The next actions every receipt starts from (five, and a sixth when the
// plan's release is not pinned).
std::vector<std::string> StandardNextActions(const Plan& plan);

// Dashboard provisioning and production plans get a receipt that tells a
// person what to do; helper provisioning of staging needs the state path,
// a management client and an approver.
Error Provision(const std::string& state_path, Management* client, const Approver* approver,
                std::string_view adopt_app_id, const Plan& plan, Receipt& receipt);

}  // namespace kelvrin::onboarding
