#include "internal/config/secret_api.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace kelvrin::config {

Result<SecretApi> LoadSecretApi(const char* library) {
  // Never closed: GLib cannot be unloaded safely.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(std::string("loading libsecret: ") + (why ? why : library));
  }
  SecretApi api{};
  std::string missing;
  // g_error_free comes from GLib, which libsecret depends on: dlsym looks
  // through the library's dependencies too.
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(api.password_lookup_sync, "secret_password_lookup_sync");
  resolve(api.password_store_sync, "secret_password_store_sync");
  resolve(api.password_clear_sync, "secret_password_clear_sync");
  resolve(api.password_free, "secret_password_free");
  resolve(api.error_free, "g_error_free");
  if (!missing.empty()) {
    return Error("loading libsecret: " + std::string(library) + " has no " + missing);
  }
  return api;
}

Result<const SecretApi*> Secret() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<SecretApi> loaded = LoadSecretApi("libsecret-1.so.0");
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace kelvrin::config
