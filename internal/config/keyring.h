// The desktop keyring behind a narrow interface: the Secret Service over
// D-Bus (libsecret) for real use, an in-memory keyring for tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::config {

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The stored text; std::nullopt when there is no such entry; an error when
  // the keyring could not be asked (no daemon, locked, refused).
  virtual Result<std::optional<std::string>> Get(std::string_view service,
                                                 std::string_view account) = 0;
  virtual Error Set(std::string_view service, std::string_view account,
                    std::string_view secret) = 0;
  // Deleting an entry that does not exist is not an error.
  virtual Error Delete(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (attributes "service" and "username", default collection).
std::shared_ptr<Keyring> NewSecretServiceKeyring();

// An in-memory keyring whose failures can be switched on per operation.
class MemoryKeyring : public Keyring {
 public:
  Result<std::optional<std::string>> Get(std::string_view service,
                                         std::string_view account) override;
  Error Set(std::string_view service, std::string_view account,
            std::string_view secret) override;
  Error Delete(std::string_view service, std::string_view account) override;

  // Test controls and inspection (service "kelvrin" unless given).
  bool fail_get = false;
  bool fail_set = false;
  bool fail_delete = false;
  std::optional<std::string> Lookup(std::string_view account,
                                    std::string_view service = "kelvrin") const;
  void Put(std::string_view account, std::string_view secret,
           std::string_view service = "kelvrin");
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The keyring that the configuration uses: the Secret Service unless a test
// installed another one. Passing nullptr restores the Secret Service.
std::shared_ptr<Keyring> CurrentKeyring();
void SetKeyring(std::shared_ptr<Keyring> keyring);

}  // namespace kelvrin::config
