// The onboarding program's own client of the service's management
// interface: read an app's configuration, create an app, write configuration
// entries. Every failure is an OperationError: one code, and whether the
// request may have changed the service's data although it failed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"
#include "internal/onboarding/state.h"

namespace kelvrin::onboarding {

struct OperationError : ErrorPayload {
  std::string code;
  bool uncertain = false;
};

// An error whose message is the code alone.
Error MakeOperationError(std::string_view code, bool uncertain);

// What provisioning needs of the management interface.
class Management {
 public:
  virtual ~Management() = default;
  virtual Result<AppConfig> GetApp(std::string_view workspace_id, std::string_view app_id) = 0;
  virtual Result<std::string> CreateApp(std::string_view workspace_id, std::string_view name) = 0;
  virtual Error PatchApp(std::string_view workspace_id, std::string_view app_id,
                         const std::vector<Change>& changes) = 0;
};

}  // namespace kelvrin::onboarding
