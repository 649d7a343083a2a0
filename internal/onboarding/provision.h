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

// Gives the management client once provisioning needs the service: after
// the state lock is taken and the state is read and checked, so that a run
// a lock or a refused state ends asks nothing of a person (the key). Its
// error ends the run, as every error after the lock does, with the lock
// removed.
using ManagementSource = std::function<Result<Management*>()>;

// Dashboard provisioning and production plans get a receipt that tells a
// person what to do; helper provisioning of staging needs the state path,
// a management client (or its source) and an approver.
Error Provision(const std::string& state_path, const ManagementSource& connect, const Approver* approver,
                std::string_view adopt_app_id, const Plan& plan, Receipt& receipt);

// The source of a client at hand (none for a null one).
ManagementSource Connected(Management* client);

}  // namespace kelvrin::onboarding
