// libsecret, loaded when the keyring is first asked. The program does not
// link libsecret: it and GLib/GIO cost milliseconds to load at start, which
// commands that never touch the keyring should not pay. The header is used
// for its types only; every call goes through the table below.
#pragma once

#include <libsecret/secret.h>

#include "internal/base/error.h"

namespace kelvrin::config {

struct SecretApi {
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_error_free) error_free;
};

// Loads libsecret on the first call; later calls give the same table. When
// the library or one of its functions is missing: the error
// "loading libsecret: ..." (every call, never a crash).
Result<const SecretApi*> Secret();

// Loads the library of that name and resolves the table (Secret() uses
// "libsecret-1.so.0"; tests use other names).
Result<SecretApi> LoadSecretApi(const char* library);

}  // namespace kelvrin::config
