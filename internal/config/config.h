// The configuration of kelvrin and kelvrin-mcp: a TOML file whose secrets
// live in the desktop keyring, overridden by the environment and by
// --base-url. Only the credential setters write it back.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"

namespace kelvrin::config {

// Origins of the service. The client tier and s2s tier default to the public
// API; the management tier lives under the dashboard origin.
inline constexpr std::string_view kPublicAPIBaseURL = "https://api.kelvrin.com";
inline constexpr std::string_view kDashboardOrigin = "https://dashboard.kelvrin.com";

// Service name of every keyring entry.
inline constexpr std::string_view kKeyringService = "kelvrin";

// Date-times of the file; whole seconds since the Unix epoch. kZeroTime
// (0001-01-01T00:00:00Z) means "unset".
using Time = std::chrono::sys_seconds;
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800LL)};

struct Config;

// Deep-copying holder of the snapshot taken from the file and keyring.
class ConfigSnapshot {
 public:
  ConfigSnapshot();
  ~ConfigSnapshot();
  ConfigSnapshot(const ConfigSnapshot& other);
  ConfigSnapshot& operator=(const ConfigSnapshot& other);
  explicit ConfigSnapshot(const Config& c);
  Config* get() const { return p_.get(); }
  Config* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::unique_ptr<Config> p_;
};

struct Config {
  bool AllowInsecureStorage = false;  // consent to keep secrets in the file
  std::string BaseURL;
  std::string AuthHeaderVal;  // legacy raw credential (secret)
  std::map<std::string, std::string> Headers;
  std::string AuthSource;  // "env:KELVRIN_APP_TOKEN", "config", "vorlund" or ""
  std::string CredentialStorage;
  std::string AccessToken;   // secret
  std::string RefreshToken;  // secret
  Time TokenExpiry = kZeroTime;
  std::string ClientID;
  std::string RegisteredRedirectURI;
  std::string RegisteredClientID;
  std::string ClientSecret;  // secret
  std::string Path;
  std::set<std::string> envOverrides;  // field names taken from the environment
  ConfigSnapshot fileConfig;           // values as read from file and keyring
  std::string KelvrinAppToken;  // secret: client tier
  std::string KelvrinAPIKey;    // secret: management tier
  std::string KelvrinS2SToken;  // secret: s2s tier
  std::string KelvrinWorkspace;
  std::string KelvrinAppUUID;
  // TOML keys of secrets whose keyring entry exists but could not be read:
  // a save leaves those entries alone unless a setter replaced the value.
  std::set<std::string> unreadSecrets;
  // Run by a save with the keyring written and the new text ready, just
  // before the file is written (a test pauses a save there).
  std::function<void()> beforeFileWrite;
  // Run before each step of a save that writes the file in place (a test
  // fails or stops a save at each step; see trustedfs::AtomicWriteOptions).
  std::function<int(std::string_view step)> inPlaceStep;
  // The environment the record was loaded under: its overrides, the home
  // folder of the default path and the keyring switch (KELVRIN_NO_KEYRING),
  // which the setters' saves follow too.
  base::Environment Env;

  // AuthHeaderVal, else KelvrinAppToken, else "".
  std::string AuthHeader() const;
  bool IsSelfRegistered(std::string_view client_id) const;
  void StampRegistration(std::string_view client_id, std::string_view redirect_uri);
  std::string RegisteredCallbackFor(std::string_view client_id) const;
  bool IsEnvOverride(std::string_view field) const { return envOverrides.count(std::string(field)) > 0; }

  // Credential setters: change fields, drop their environment marks and
  // save them to the file and the keyring. A save holds the configuration's
  // lock from reading what the file and the keyring hold now to the write,
  // and applies only the setter's own fields to that: saves running at the
  // same time each keep the others' changes, and the keyring and the file
  // agree.
  Error SaveCredential(std::string_view app_token);
  Error SaveWorkspaceLogin(std::string_view api_key, std::string_view workspace);
  Error SaveProvisionedCredentials(std::string_view api_key, std::string_view app_token,
                                   std::string_view s2s_token, std::string_view workspace,
                                   std::string_view app_uuid);
  Error SaveTokens(std::string_view client_id, std::string_view client_secret,
                   std::string_view access_token, std::string_view refresh_token, Time expiry);
  Error ClearTokens();

  // The keyring account of a secret stored under this TOML key.
  std::string secretKey(std::string_view toml_key) const;

 private:
  friend Result<std::shared_ptr<Config>> Load(std::string_view path, const base::Environment& env,
                                              std::string_view base_url_override);
  void markEnvOverride(std::string_view field) { envOverrides.insert(std::string(field)); }
  // A keyring entry as it was before a save changed it.
  struct KeyringChange {
    std::string key;      // TOML key of the secret
    std::string account;  // keyring account
    std::optional<std::string> before;  // nothing: there was no entry
    bool known = true;                  // false: the entry could not be read
  };
  // Moves the record's secrets into the keyring (deleting the entries of
  // empty ones), clearing them in the record; `stashed` keeps their values.
  Error stashSecrets(std::map<std::string, std::string>* stashed, std::vector<KeyringChange>* changes);
  // A save that failed after changing the keyring puts the old entries back,
  // so that the keyring and the unchanged file still agree; what cannot be
  // put back is named in the error.
  static Error undoKeyringChanges(const Error& err, const std::vector<KeyringChange>& changes);
  // Saves the named fields of this record over the stored configuration.
  Error save(std::initializer_list<std::string_view> fields);
};

// Reads the configuration: path, else KELVRIN_CONFIG, else the default path;
// then the environment's overrides, and last the --base-url value (trimmed by
// the caller; trailing "/" removed here) when it is not empty. A file that
// is missing, unreadable or not a regular file leaves the defaults; a pipe
// named by an open descriptor (--config <(...), /dev/stdin) fails the load
// ("reading config: open <path>: a pipe, not a regular file; save the
// configuration to a file and name that file with --config"); one that
// another user may have written (their file, their link or a second name
// in a folder that all users can write) fails the load before anything is
// read from it: "reading config: open <path>: owned by <user>, not by this
// user or root; use a configuration file of your own with --config <file>,
// or <trustedfs::OwnHomeRemedy()>" (see trustedfs::ReadTrustedFile); so
// does one that other users can write, or on a way through a folder they
// can write, with what takes that write away: "reading config: open
// <path>: the file (owned by <owner>) can be written by ...; take that
// write away: chmod go-w <path>".
Result<std::shared_ptr<Config>> Load(std::string_view path, const base::Environment& env,
                                     std::string_view base_url_override = {});

// Removes the keyring entries of the default configuration, the default
// configuration file (and its folder when empty), the data and cache trees.
// The entries and the file go under the configuration's lock, as a save
// changes them; a lock that cannot be taken leaves the entries and the file
// as they are, except where no lock file can be made (its folder cannot be
// made or takes no new files), where no save can run either: it goes on
// without. What cannot be removed leaves the rest to go all the same; the
// error then names each part left and why: "not removed: <path> (<why>),
// ...".
Error RemoveDefaultData(const base::Environment& env);

// ~/.config/kelvrin/config.toml (relative when there is no home directory).
std::string defaultConfigPath(const base::Environment& env);
std::string expandHomePath(std::string_view path, const base::Environment& env);
// $HOME, or "" when it is not set.
std::string HomeDir(const base::Environment& env);
// True when KELVRIN_NO_KEYRING is set to anything but "": the keyring is
// neither read nor written.
bool KeyringDisabled(const base::Environment& env);

// The credential a tier's requests send, and where it came from. The one
// order of every reader (the client, `auth status`, `setup status`,
// `setup credentials`): the tier's environment variable when it is not
// empty, then the record's stored value (the file's, else the keyring's: the
// file's plain value is read first and the keyring fills only what the file
// leaves empty).
//   "client":     KELVRIN_APP_TOKEN, then KelvrinAppToken, then AuthHeaderVal
//   "management": KELVRIN_API_KEY, then KelvrinAPIKey
//   "s2s":        KELVRIN_S2S_TOKEN, then KelvrinS2SToken
// Requests of no tier (tail, import) are the one exception: they send the
// record's values with no lookup of their own, AuthHeaderVal, then
// KelvrinAppToken (which holds KELVRIN_APP_TOKEN when that is set), so a
// stored legacy header goes before the variable (Config::AuthHeader).
struct Credential {
  std::string value;   // empty: none
  std::string envVar;  // the variable it came from; empty when stored
  // "env:<variable>"; for a stored client credential the record's
  // AuthSource ("config" or "vorlund"); for a stored management or s2s
  // credential "keyring" when the record's secrets live there, else
  // "config"; empty when there is none.
  std::string source;
  bool found() const { return !value.empty(); }
  bool fromEnv() const { return !envVar.empty(); }
};
Credential TierCredential(const Config& cfg, std::string_view tier);
// The environment variable of a tier's credential ("client" and "" share
// KELVRIN_APP_TOKEN).
std::string_view TierCredentialVar(std::string_view tier);

// The seven secret keys of the file, always handled together.
inline constexpr std::string_view kSecretKeys[] = {"auth_header", "access_token", "refresh_token",
                                                   "client_secret", "app_token", "api_key",
                                                   "s2s_token"};

}  // namespace kelvrin::config
