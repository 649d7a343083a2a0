#include "internal/config/secret_api.h"

#include <string>
#include <type_traits>

#include "internal/base/library.h"

namespace kelvrin::config {

Result<SecretApi> LoadSecretApi(const char* library) {
  // Never closed: GLib cannot be unloaded safely.
  auto lib = base::Library::Open(library, "libsecret");
  if (!lib) return lib.error();
  SecretApi api{};
  lib->Find(api.password_lookup_sync, "secret_password_lookup_sync");
  lib->Find(api.password_store_sync, "secret_password_store_sync");
  lib->Find(api.password_clear_sync, "secret_password_clear_sync");
  lib->Find(api.password_free, "secret_password_free");
  lib->Find(api.error_free, "g_error_free");
  if (Error missing = lib->Missing()) return missing;
  return api;
}

Result<const SecretApi*> Secret() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<SecretApi> loaded = LoadSecretApi("libsecret-1.so.0");
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace kelvrin::config
