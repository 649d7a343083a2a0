/*
 * Implements the keyring interface twice: a Secret Service keyring that calls libsecret through
 * the table that Secret() loads on first use, and an in-memory map for tests. Both key entries by
 * the pair of service and account. The Secret Service stores them as the "service" and "username"
 * attributes of one shared schema. A process-wide slot, guarded by one mutex, holds the keyring
 * that CurrentKeyring() hands out, and a Secret Service keyring is created in it on first use or
 * after SetKeyring(nullptr).
 */
#include "internal/config/keyring.h"

#include "internal/config/secret_api.h"

namespace kelvrin::config {
namespace {

// Built once and shared by lookup, store and clear, so all three match entries on the same two
// attributes; the row with a nullptr name ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Builds "what: message" and frees the GError through the loaded table, so callers must not use
// err afterwards; a null err or a null message gives "keyring store: unknown error" for what
// "keyring store".
Error TakeError(const SecretApi& secret, GError* err, std::string_view what) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "unknown error");
  if (err) secret.error_free(err);
  return Error(msg);
}

class SecretServiceKeyring : public Keyring {
 public:
  Result<std::optional<std::string>> Get(std::string_view service,
                                         std::string_view account) override {
    auto api = Secret();
    if (!api.ok()) return Error::Wrap("keyring lookup", api.error());
    // A string_view need not end in NUL, so these copies supply the C strings the varargs call
    // needs.
    std::string s(service), a(account);
    GError* err = nullptr;
    // Attribute name and value pairs follow as varargs, ended by nullptr; no cancellable is
    // passed.
    gchar* pw = (*api)->password_lookup_sync(Schema(), nullptr, &err, "service", s.c_str(),
                                            "username", a.c_str(), nullptr);
    if (err != nullptr) return TakeError(**api, err, "keyring lookup");
    // No GError and no password means there is no such entry, which is an empty optional, not an
    // error.
    if (pw == nullptr) return std::optional<std::string>();
    // The secret is copied out before libsecret's buffer is released with libsecret's own free
    // function.
    std::string value(pw);
    (*api)->password_free(pw);
    return std::optional<std::string>(std::move(value));
  }

  Error Set(std::string_view service, std::string_view account,
            std::string_view secret) override {
    auto api = Secret();
    if (!api.ok()) return Error::Wrap("keyring store", api.error());
    std::string s(service), a(account), v(secret);
    // Only the label the keyring shows for the item; account "api_key" on service "kelvrin" gives
    // "Password for 'api_key' on 'kelvrin'".
    std::string label = "Password for '" + a + "' on '" + s + "'";
    GError* err = nullptr;
    gboolean ok = (*api)->password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             v.c_str(), nullptr, &err, "service", s.c_str(),
                                             "username", a.c_str(), nullptr);
    if (err != nullptr) return TakeError(**api, err, "keyring store");
    // A false result without a GError still counts as a failed store.
    if (!ok) return Error("keyring store: refused");
    return Error();
  }

  Error Delete(std::string_view service, std::string_view account) override {
    auto api = Secret();
    if (!api.ok()) return Error::Wrap("keyring delete", api.error());
    std::string s(service), a(account);
    GError* err = nullptr;
    (*api)->password_clear_sync(Schema(), nullptr, &err, "service", s.c_str(), "username",
                               a.c_str(), nullptr);
    // The result of clearing is not looked at, so clearing an entry that does not exist succeeds;
    // only a GError fails.
    if (err != nullptr) return TakeError(**api, err, "keyring delete");
    return Error();
  }
};

std::mutex g_keyring_mu;
std::shared_ptr<Keyring>& KeyringSlot() {
  // Allocated once and never deleted, so the slot stays usable for the life of the process; every
  // access holds g_keyring_mu.
  static auto* slot = new std::shared_ptr<Keyring>();
  return *slot;
}

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring() { return std::make_shared<SecretServiceKeyring>(); }

std::shared_ptr<Keyring> CurrentKeyring() {
  std::lock_guard<std::mutex> lock(g_keyring_mu);
  auto& slot = KeyringSlot();
  // Callers keep the shared_ptr they got even if a later SetKeyring replaces the slot.
  if (!slot) slot = NewSecretServiceKeyring();
  return slot;
}

void SetKeyring(std::shared_ptr<Keyring> keyring) {
  std::lock_guard<std::mutex> lock(g_keyring_mu);
  // Passing nullptr empties the slot, so the next CurrentKeyring() builds a fresh Secret Service
  // keyring.
  KeyringSlot() = std::move(keyring);
}

Result<std::optional<std::string>> MemoryKeyring::Get(std::string_view service,
                                                      std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each fail flag is read under the mutex and affects only its own operation.
  if (fail_get) return Error("keyring lookup: unavailable");
  // The map key is (service, account), in Get's parameter order.
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Error MemoryKeyring::Set(std::string_view service, std::string_view account,
                         std::string_view secret) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_set) return Error("keyring store: unavailable");
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return Error();
}

Error MemoryKeyring::Delete(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_delete) return Error("keyring delete: unavailable");
  // Erasing a missing key does nothing, so deleting an absent entry succeeds.
  entries_.erase({std::string(service), std::string(account)});
  return Error();
}

// Takes account first and service second, unlike Get, but builds the same (service, account) key;
// fail_get does not apply here.
std::optional<std::string> MemoryKeyring::Lookup(std::string_view account,
                                                 std::string_view service) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Same reversed argument order as Lookup; writes straight into the map, overwriting any earlier
// value and ignoring fail_set.
void MemoryKeyring::Put(std::string_view account, std::string_view secret,
                        std::string_view service) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

size_t MemoryKeyring::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace kelvrin::config
