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

// Where and how the HTTPS client connects.
struct ManagementEndpoint {
  // The HTTPS origin of the service's dashboard, without a trailing slash.
  std::string origin;
  // PEM file of the certificate authorities to trust; empty for the
  // system's own.
  std::string ca_file;
};

// Clears a secret in place before its memory is released.
void Wipe(std::string& secret);

// The management client over HTTPS: 25-second time-out per request, a
// 10-second connection and TLS handshake limit, 15 seconds for the answer's
// headers, no proxy, every redirect refused. It takes the key (the caller's
// copy is cleared) and clears its own copy when destroyed.
std::unique_ptr<Management> NewManagementClient(std::string& key, const ManagementEndpoint& endpoint);

// The management call of one request, for tests of the wire format: the
// answer of a 2xx response, or the OperationError of the table.
Result<std::string> ManagementCall(Management& client, std::string_view method,
                                   std::string_view workspace_id, std::string_view app_id,
                                   const Value* body);

}  // namespace kelvrin::onboarding
