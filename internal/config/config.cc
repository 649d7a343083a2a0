#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
// toml++ checks its parser's own assumptions with assertions, and some of
// them a malformed file breaks ("[\\x]" as a table header): a debug build
// would abort there, and an optimised clang build assume the impossible.
// They are compiled out in every build, so the parser goes on to its own
// error for such text (the fuzz target checks, under the sanitizers, that it
// then stays within bounds).
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "internal/base/errno_text.h"
#include "internal/base/strings.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/side_names.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/config/keyring.h"
#include "internal/config/toml_text.h"
#include "internal/textfmt/textfmt.h"
#include "internal/textfmt/wait_notice.h"

namespace kelvrin::config {
namespace {

namespace fs = std::filesystem;

struct StringField {
  const char* name;  // field name, as used for marks
  const char* key;   // TOML key
  std::string Config::*member;
  bool secret;
};

constexpr StringField kStringFields[] = {
    {"BaseURL", "base_url", &Config::BaseURL, false},
    {"AuthHeaderVal", "auth_header", &Config::AuthHeaderVal, true},
    {"AccessToken", "access_token", &Config::AccessToken, true},
    {"RefreshToken", "refresh_token", &Config::RefreshToken, true},
    {"ClientID", "client_id", &Config::ClientID, false},
    {"RegisteredRedirectURI", "registered_redirect_uri", &Config::RegisteredRedirectURI, false},
    {"RegisteredClientID", "registered_client_id", &Config::RegisteredClientID, false},
    {"ClientSecret", "client_secret", &Config::ClientSecret, true},
    {"KelvrinAppToken", "app_token", &Config::KelvrinAppToken, true},
    {"KelvrinAPIKey", "api_key", &Config::KelvrinAPIKey, true},
    {"KelvrinS2SToken", "s2s_token", &Config::KelvrinS2SToken, true},
    {"KelvrinWorkspace", "workspace_uuid", &Config::KelvrinWorkspace, false},
    {"KelvrinAppUUID", "app_uuid", &Config::KelvrinAppUUID, false},
};

const StringField* FieldByName(std::string_view name) {
  for (const auto& f : kStringFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string Trim(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Keyring reads: a value, "no entry" (nullopt) or a read failure (error).
Result<std::optional<std::string>> secretGet(const base::Environment& env, const std::string& account) {
  if (KeyringDisabled(env)) return std::optional<std::string>();
  return CurrentKeyring()->Get(kKeyringService, account);
}

std::once_flag g_keyring_warning;

void warnKeyringUnavailable() {
  std::call_once(g_keyring_warning, [] {
    std::cerr << "warning: OS keyring unavailable; plaintext storage requires explicit "
                 "--insecure-storage consent\n";
    std::cerr.flush();
  });
}

// True when stored.
bool secretSet(const base::Environment& env, const std::string& account, const std::string& value) {
  if (KeyringDisabled(env)) return false;
  if (CurrentKeyring()->Set(kKeyringService, account, value)) {
    warnKeyringUnavailable();
    return false;
  }
  return true;
}

void secretDelete(const base::Environment& env, const std::string& account) {
  if (KeyringDisabled(env)) return;
  (void)CurrentKeyring()->Delete(kKeyringService, account);
}

std::string AbsPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return "";
  return cliutil::TrimTrailingSlashes(abs.lexically_normal().string());
}

// TOML date-time <-> Time.
Time FromToml(const toml::date_time& dt) {
  using namespace std::chrono;
  sys_days day = year{dt.date.year} / month{dt.date.month} / std::chrono::day{dt.date.day};
  Time t = time_point_cast<seconds>(day) + hours(dt.time.hour) + minutes(dt.time.minute) +
           seconds(dt.time.second);
  if (dt.offset) t -= minutes(dt.offset->minutes);
  return t;
}

toml::date_time ToToml(Time t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  toml::date d{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day())};
  toml::time tm{static_cast<unsigned>(h.count()), static_cast<unsigned>(m.count()),
                static_cast<unsigned>(rest.count())};
  return toml::date_time{d, tm, toml::time_offset{}};
}

std::string TomlErrorText(const toml::parse_error& e) {
  const auto& src = e.source();
  std::ostringstream ss;
  ss << "toml: line " << src.begin.line << " (column " << src.begin.column
     << "): " << e.description();
  return ss.str();
}

// Decodes the file's table into the record; keys the record does not define
// are ignored.
Error DecodeInto(const toml::table& tbl, Config* c) {
  for (const auto& f : kStringFields) {
    const toml::node* n = tbl.get(f.key);
    if (!n) continue;
    auto v = n->value<std::string>();
    if (!n->is_string() || !v) {
      return Error::Format("toml: cannot decode %s into a string", f.key);
    }
    c->*f.member = *v;
  }
  if (const toml::node* n = tbl.get("credential_storage")) {
    if (!n->is_string()) return Error("toml: cannot decode credential_storage into a string");
    c->CredentialStorage = *n->value<std::string>();
  }
  if (const toml::node* n = tbl.get("token_expiry")) {
    if (!n->is_date_time()) return Error("toml: cannot decode token_expiry into a date-time");
    c->TokenExpiry = FromToml(n->as_date_time()->get());
  }
  if (const toml::node* n = tbl.get("headers")) {
    const toml::table* h = n->as_table();
    if (!h) return Error("toml: cannot decode headers into a table");
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : *h) {
      if (!v.is_string()) {
        return Error::Format("toml: cannot decode headers.%s into a string",
                             std::string(k.str()));
      }
      headers[std::string(k.str())] = *v.value<std::string>();
    }
    c->Headers = std::move(headers);
  }
  return Error();
}

toml::table Encode(const Config& c) {
  toml::table t;
  for (const auto& f : kStringFields) t.insert_or_assign(f.key, c.*f.member);
  if (!c.Headers.empty()) {
    toml::table h;
    for (const auto& [k, v] : c.Headers) h.insert_or_assign(k, v);
    t.insert_or_assign("headers", std::move(h));
  }
  if (!c.CredentialStorage.empty()) t.insert_or_assign("credential_storage", c.CredentialStorage);
  t.insert_or_assign("token_expiry", ToToml(c.TokenExpiry));
  return t;
}

// The configuration file's text, or nothing when there is no file to read
// (missing, unreadable or not a regular file: the defaults stand). A file
// that another user may have written (another user's file, their link or
// second name in a folder all users can write, a file they can write) is
// refused before anything is read from it: it would choose where this
// user's credentials go.
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  trustedfs::TrustedReadFailure failure;
  auto text = trustedfs::ReadTrustedFile(path, &failure);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (failure == trustedfs::TrustedReadFailure::kUnnamed) {
    // --config <(...): read once, it could not be saved back.
    return Error("reading config: " + text.error().message() +
                 "; save the configuration to a file and name that file with --config");
  }
  if (failure == trustedfs::TrustedReadFailure::kUntrusted) {
    // A file or folder that others can write says how to take that away.
    if (text.error().Is(trustedfs::ErrWritableByOthers())) return Error::Wrap("reading config", text.error());
    // Root running with another user's HOME (sudo without -H) meets that
    // user's file here: the error says what to do instead.
    return Error::WithCause("reading config: " + text.error().message() +
                                "; use a configuration file of your own with --config <file>, or " +
                                trustedfs::OwnHomeRemedy(),
                            text.error());
  }
  return std::optional<std::string>();
}

// True when toml++ can estimate the width of every array in the node:
// before writing an array it adds up its elements' widths, computed with
// log10 of each number converted to an unsigned size and with the negation
// of negative integers, which is undefined behaviour for NaN, infinities,
// fractions near zero (log10 of 0.01 is -2) and the smallest integer.
bool ArrayWidthsDefined(const toml::node& node, bool in_array) {
  if (const toml::table* t = node.as_table()) {
    for (const auto& [k, v] : *t) {
      if (!ArrayWidthsDefined(v, in_array)) return false;
    }
    return true;
  }
  if (const toml::array* a = node.as_array()) {
    for (const toml::node& v : *a) {
      if (!ArrayWidthsDefined(v, true)) return false;
    }
    return true;
  }
  if (!in_array) return true;
  if (auto f = node.value_exact<double>()) return std::isfinite(*f) && (*f == 0 || std::fabs(*f) > 0.2);
  if (auto i = node.value_exact<int64_t>()) return *i != std::numeric_limits<int64_t>::min();
  return true;
}

// True when the text, which the formatter below wrote, parses and formats
// to itself.
bool WritesBack(const std::string& text) {
  if (CheckTomlText(text)) return false;
  try {
    std::ostringstream again;
    again << toml::toml_formatter(toml::parse(text), toml::format_flags::allow_unicode_strings) << "\n";
    return again.str() == text;
  } catch (const std::exception&) {
    return false;
  }
}

// The first key under `tbl` that the formatter cannot write so that it
// reads back, as a dotted path of quoted names ("headers"."X-It's"); empty
// when every key writes back.
std::string UnwritableKey(const toml::table& tbl, const std::string& at) {
  for (auto&& [k, v] : tbl) {
    std::string path = (at.empty() ? "" : at + ".") + textfmt::Quote(k.str());
    std::ostringstream one;
    try {
      toml::table probe;
      probe.insert(k.str(), 0);
      one << toml::toml_formatter(probe, toml::format_flags::allow_unicode_strings) << "\n";
    } catch (const std::exception&) {
      return path;
    }
    if (!WritesBack(one.str())) return path;
    if (const toml::table* sub = v.as_table()) {
      if (std::string deeper = UnwritableKey(*sub, path); !deeper.empty()) return deeper;
    } else if (const toml::array* arr = v.as_array()) {
      for (const toml::node& item : *arr) {
        if (const toml::table* sub = item.as_table()) {
          if (std::string deeper = UnwritableKey(*sub, path); !deeper.empty()) return deeper;
        }
      }
    }
  }
  return "";
}

// What a wait for another kelvrin changing the configuration `path` tells
// on standard error (once): its lock held, or the file marked while it is
// written in place.
std::function<void()> waitingNotice(const std::string& path) { return textfmt::WaitingNotice("kelvrin", path); }

// Reads what is stored at `path` into `c` (whose Path is `path`): the file,
// then the keyring for the secrets the file leaves empty; secrets whose entry
// cannot be read are listed in unreadSecrets. `tbl`, when given, receives
// the file's table, kept also when it does not decode.
Error readStored(const std::string& path, Config* c, toml::table* tbl) {
  // A file that a save writing it in place left incomplete names the whole
  // new text kept beside it; one still being written is read again once
  // that save is done.
  bool present = false;
  auto read = trustedfs::ReadWrittenFile(
      path, "parsing config " + path,
      [&]() -> Result<std::string> {
        auto file = ReadFile(path);
        if (!file.ok()) return file.error();
        present = file->has_value();
        return present ? std::move(**file) : std::string();
      },
      trustedfs::ReadWait{.on_wait = waitingNotice(path)});
  if (!read.ok()) return read.error();
  if (present) {
    const std::string& text = *read;
    if (Error e = CheckTomlText(text)) return Error::Format("parsing config %s: %s", path, e.message());
    try {
      toml::table t = toml::parse(text, path);
      if (tbl != nullptr) *tbl = t;
      if (Error e = DecodeInto(t, c)) return Error::Wrap("parsing config " + path, e);
    } catch (const toml::parse_error& e) {
      return Error::Format("parsing config %s: %s", path, TomlErrorText(e));
    }
  }
  for (const auto& f : kStringFields) {
    if (!f.secret || !(c->*f.member).empty()) continue;
    auto got = secretGet(c->Env, c->secretKey(f.key));
    if (!got.ok()) {
      c->unreadSecrets.insert(f.key);
      continue;
    }
    if (got->has_value() && !(*got)->empty()) c->*f.member = **got;
  }
  return Error();
}

bool HoldsSecret(const Config& c) {
  for (const auto& f : kStringFields) {
    if (f.secret && !(c.*f.member).empty()) return true;
  }
  return false;
}

}  // namespace

ConfigSnapshot::ConfigSnapshot() = default;
ConfigSnapshot::~ConfigSnapshot() = default;
ConfigSnapshot::ConfigSnapshot(const ConfigSnapshot& other)
    : p_(other.p_ ? std::make_unique<Config>(*other.p_) : nullptr) {}
ConfigSnapshot& ConfigSnapshot::operator=(const ConfigSnapshot& other) {
  if (this != &other) p_ = other.p_ ? std::make_unique<Config>(*other.p_) : nullptr;
  return *this;
}
ConfigSnapshot::ConfigSnapshot(const Config& c) : p_(std::make_unique<Config>(c)) {
  p_->envOverrides.clear();
  p_->fileConfig = ConfigSnapshot();
}

std::string HomeDir(const base::Environment& env) { return env.Get("HOME"); }

bool KeyringDisabled(const base::Environment& env) { return !env.Get("KELVRIN_NO_KEYRING").empty(); }

std::string expandHomePath(std::string_view path, const base::Environment& env) {
  std::string p = Trim(path);
  if (p.empty()) return p;
  std::string home = HomeDir(env);
  if (p.rfind("~/", 0) == 0) return (fs::path(home) / p.substr(2)).string();
  if (p[0] == '/') return p;
  return (fs::path(home) / p).string();
}

std::string defaultConfigPath(const base::Environment& env) {
  if (HomeDir(env).empty()) return ".config/kelvrin/config.toml";
  return expandHomePath("~/.config/kelvrin/config.toml", env);
}

std::string Config::AuthHeader() const {
  if (!AuthHeaderVal.empty()) return AuthHeaderVal;
  return KelvrinAppToken;
}

bool Config::IsSelfRegistered(std::string_view client_id) const {
  return !client_id.empty() && client_id == RegisteredClientID;
}

void Config::StampRegistration(std::string_view client_id, std::string_view redirect_uri) {
  RegisteredClientID = std::string(client_id);
  RegisteredRedirectURI = std::string(redirect_uri);
}

std::string Config::RegisteredCallbackFor(std::string_view client_id) const {
  return IsSelfRegistered(client_id) ? RegisteredRedirectURI : "";
}

std::string Config::secretKey(std::string_view toml_key) const {
  std::string key(toml_key);
  std::string p = Trim(Path);
  std::string def = defaultConfigPath(Env);
  if (p.empty() || p == def) return key;
  std::string abs = AbsPath(p);
  if (abs == def) return key;
  if (abs.empty()) abs = p;
  return abs + ":" + key;
}

Result<std::shared_ptr<Config>> Load(std::string_view path, const base::Environment& env,
                                     std::string_view base_url_override) {
  auto c = std::make_shared<Config>();
  c->BaseURL = std::string(kPublicAPIBaseURL);
  c->Env = env;

  std::string p(path);
  if (p.empty()) p = env.Get("KELVRIN_CONFIG");
  if (p.empty()) p = defaultConfigPath(env);
  c->Path = p;

  if (Error e = readStored(p, c.get(), nullptr)) return e;

  c->fileConfig = ConfigSnapshot(*c);

  struct EnvField {
    const char* var;
    const char* field;
  };
  for (auto [var, field] : {EnvField{"KELVRIN_API_KEY", "KelvrinAPIKey"},
                            EnvField{"KELVRIN_S2S_TOKEN", "KelvrinS2SToken"},
                            EnvField{"KELVRIN_WORKSPACE_UUID", "KelvrinWorkspace"},
                            EnvField{"KELVRIN_APP_UUID", "KelvrinAppUUID"},
                            EnvField{"KELVRIN_APP_TOKEN", "KelvrinAppToken"}}) {
    std::string v = env.Get(var);
    if (v.empty()) continue;
    c.get()->*FieldByName(field)->member = v;
    c->markEnvOverride(field);
    if (std::string_view(var) == "KELVRIN_APP_TOKEN") c->AuthSource = "env:KELVRIN_APP_TOKEN";
  }

  if (c->AuthSource.empty() && (!c->AuthHeaderVal.empty() || !c->AccessToken.empty())) {
    c->AuthSource = "config";
  }
  if (c->AuthSource.empty() && !c->KelvrinAppToken.empty()) c->AuthSource = "config";
  if (c->AuthSource == "config") {
    // The marker counts where the trusted walk reaches it.
    const std::string dir = fs::path(p).parent_path().string();
    const std::string marker = (dir.empty() ? std::string(".") : dir) + "/.vorlund-managed";
    if (trustedfs::FilePlace::Find(marker, {.existing = true}).ok()) c->AuthSource = "vorlund";
  }

  if (std::string v = env.Get("KELVRIN_BASE_URL_OVERRIDE"); !v.empty()) {
    c->BaseURL = v;
    c->markEnvOverride("BaseURL");
  }
  if (!base_url_override.empty()) {
    c->BaseURL = cliutil::TrimTrailingSlashes(base_url_override);
    c->markEnvOverride("BaseURL");
  }
  return c;
}

namespace {

// The lock of a configuration file, taken by every save and by the removal
// of the default data. Waiting for another kelvrin (one stuck at a keyring
// prompt, say) is told once on standard error when it lasts; Ctrl-C ends
// it. A folder removed while this waited is made again. For the removal,
// a lock file that cannot be made (a folder that cannot be made or takes no
// new files) holds nothing: no save can take the lock there either.
Result<trustedfs::FileLock> lockConfig(const std::string& path, bool for_removal = false) {
  trustedfs::LockWait wait;
  wait.make_folder = 0700;
  wait.none_where_none_can_be_made = for_removal;
  wait.on_long_wait = waitingNotice(path);
  auto lock = trustedfs::LockFile(path, wait);
  if (!lock.ok()) {
    // A refusal of the way names it itself; a folder that could not be
    // made is told as such.
    if (lock.error().Is(trustedfs::ErrPlantedFile())) return lock.error();
    if (lock.error().message().starts_with("mkdir ")) return Error::Wrap("creating config dir", lock.error());
    return Error::Wrap("locking config", lock.error());
  }
  return lock;
}

}  // namespace

Error Config::stashSecrets(std::map<std::string, std::string>* stashed,
                           std::vector<KeyringChange>* changes) {
  bool stored_any = false;
  auto change = [](const char* key, const std::string& account,
                   const Result<std::optional<std::string>>& before) {
    return before.ok() ? KeyringChange{key, account, *before, true}
                       : KeyringChange{key, account, std::nullopt, false};
  };
  for (const auto& f : kStringFields) {
    if (!f.secret) continue;
    std::string account = secretKey(f.key);
    std::string& value = this->*f.member;
    if (value.empty()) {
      // An entry we could not read is not known to be stale: keep it.
      if (unreadSecrets.count(f.key) != 0 || KeyringDisabled(Env)) continue;
      auto before = secretGet(Env, account);
      // Nothing to delete; or an entry that cannot be read now, which is
      // not known to be stale either.
      if (!before.ok() || !before->has_value()) continue;
      changes->push_back(change(f.key, account, before));
      secretDelete(Env, account);
      continue;
    }
    auto before = KeyringDisabled(Env) ? Result<std::optional<std::string>>(std::optional<std::string>())
                                       : secretGet(Env, account);
    bool stored = before.ok() && before->has_value() && **before == value;  // already there
    if (!stored && secretSet(Env, account, value)) {
      changes->push_back(change(f.key, account, before));
      stored = true;
    }
    if (stored) {
      (*stashed)[f.key] = value;
      value.clear();
      stored_any = true;
    } else if (!AllowInsecureStorage) {
      return Error("OS credential storage unavailable; no plaintext fallback is permitted");
    }
  }
  CredentialStorage = stored_any ? "keyring" : "";
  return Error();
}

Error Config::undoKeyringChanges(const Error& err, const std::vector<KeyringChange>& changes) {
  std::vector<std::string> left;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    bool back = false;
    if (it->known && it->before) {
      back = !CurrentKeyring()->Set(kKeyringService, it->account, *it->before);
    } else if (it->known) {
      back = !CurrentKeyring()->Delete(kKeyringService, it->account);
    }
    if (!back) left.insert(left.begin(), it->key);
  }
  if (left.empty()) return err;
  std::string keys;
  for (const std::string& k : left) keys += (keys.empty() ? "" : ", ") + k;
  return Error::WithCause(err.message() + " (the keyring now holds new values of " + keys +
                              " that the configuration file does not reflect; run the command again)",
                          err);
}

Error Config::save(std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) envOverrides.erase(std::string(f));
  // Nothing is made (the folder, the lock, a temporary file) on a way that
  // another user can change, nor through a link to what is not a regular
  // file (a device, a FIFO, a folder).
  if (Error e = trustedfs::CheckWritePath(Path)) return e;
  // Held until the new file is written: no other save reads, changes or
  // writes the file and the keyring in between. Its walk makes the missing
  // folders, each from the folder before it.
  auto lock = lockConfig(Path);
  if (!lock.ok()) return lock.error();

  // What the file and the keyring hold now (another save may have changed
  // them since this record was loaded), with this save's fields over it.
  Config out;
  out.Path = Path;
  out.Env = Env;
  out.BaseURL = std::string(kPublicAPIBaseURL);
  toml::table merged;
  if (Error e = readStored(Path, &out, &merged)) {
    // A file that no longer reads: the record's own view of it stands in,
    // over whatever of its table could be read.
    if (fileConfig) out = *fileConfig.get();
    out.Path = Path;
    out.Env = Env;
  }
  for (std::string_view name : fields) {
    if (name == "TokenExpiry") {
      out.TokenExpiry = TokenExpiry;
    } else if (const StringField* f = FieldByName(name)) {
      out.*f->member = this->*f->member;
      if (f->secret) out.unreadSecrets.erase(f->key);
    }
  }
  out.AllowInsecureStorage = AllowInsecureStorage;
  std::map<std::string, std::string> stashed;
  std::vector<KeyringChange> changes;
  if (Error e = out.stashSecrets(&stashed, &changes)) return undoKeyringChanges(e, changes);

  toml::table mine = Encode(out);
  for (auto&& [k, v] : mine) merged.insert_or_assign(k, std::move(v));
  // The storage marker describes this save; an old "keyring" must not outlive
  // the secrets it spoke of.
  if (out.CredentialStorage.empty()) merged.erase("credential_storage");
  if (!ArrayWidthsDefined(merged, false)) {
    return undoKeyringChanges(Error("marshaling config: an array holds a number that cannot be written back "
                 "(NaN, infinity, the smallest integer or a fraction near zero)"), changes);
  }
  std::ostringstream text;
  try {
    // Basic strings only: every value reads back exactly, whatever quotes,
    // backslashes or line breaks it holds.
    text << toml::toml_formatter(merged, toml::format_flags::allow_unicode_strings) << "\n";
  } catch (const std::exception& e) {
    return undoKeyringChanges(Error::Format("marshaling config: %s", e.what()), changes);
  }
  // toml++ writes a key that holds a quote, tab or line break (and otherwise
  // only bare-key characters) without quotes, which no parser reads back: a
  // file that does not read back as what was written is not saved.
  if (!WritesBack(text.str())) {
    std::string key = UnwritableKey(merged, "");
    return undoKeyringChanges(
        Error("marshaling config: " + (key.empty() ? std::string("a key") : "the key " + key + " in " + Path) +
              " cannot be written back (it holds a quote, tab or line break); rename or remove it"),
        changes);
  }

  // A file holding a secret is private whatever its old mode; otherwise an
  // existing file keeps its mode and a new one is private.
  mode_t mode = 0600;
  if (!HoldsSecret(out)) {
    if (auto place = trustedfs::FilePlace::Find(Path, {.existing = true}); place.ok()) {
      mode = place->status.st_mode & 07777;
    }
  }
  if (beforeFileWrite) beforeFileWrite();
  // Replaced through a temporary file, or written in place where a rename
  // would lose what that keeps (a link to a file not made yet, other hard
  // links, a single bind-mounted file), the whole new text kept beside it
  // meanwhile; the write also removes what killed saves left (a temporary
  // file can hold a key in clear).
  trustedfs::AtomicWriteOptions how;
  how.in_place_step = inPlaceStep;
  how.make_folders = 0700;
  if (Error e = trustedfs::WriteFileAtomic(Path, text.str(), mode, how)) return undoKeyringChanges(e, changes);
  lock->Release();

  // The snapshot is what the file and the keyring now hold together: secrets
  // moved into the keyring keep their values here. The record shows it too,
  // except where the environment speaks.
  Config snap = out;
  for (const auto& f : kStringFields) {
    if (auto it = stashed.find(f.key); it != stashed.end()) snap.*f.member = it->second;
    if (!IsEnvOverride(f.name)) this->*f.member = snap.*f.member;
  }
  TokenExpiry = snap.TokenExpiry;
  Headers = snap.Headers;
  CredentialStorage = snap.CredentialStorage;
  unreadSecrets = snap.unreadSecrets;
  fileConfig = ConfigSnapshot(snap);
  return Error();
}

Error Config::SaveCredential(std::string_view app_token) {
  KelvrinAppToken = std::string(app_token);
  AuthHeaderVal.clear();
  AccessToken.clear();
  return save({"KelvrinAppToken", "AuthHeaderVal", "AccessToken"});
}

Error Config::SaveWorkspaceLogin(std::string_view api_key, std::string_view workspace) {
  KelvrinAPIKey = std::string(api_key);
  KelvrinWorkspace = std::string(workspace);
  return save({"KelvrinAPIKey", "KelvrinWorkspace"});
}

Error Config::SaveProvisionedCredentials(std::string_view api_key, std::string_view app_token,
                                         std::string_view s2s_token, std::string_view workspace,
                                         std::string_view app_uuid) {
  KelvrinAPIKey = std::string(api_key);
  KelvrinAppToken = std::string(app_token);
  KelvrinS2SToken = std::string(s2s_token);
  KelvrinWorkspace = std::string(workspace);
  KelvrinAppUUID = std::string(app_uuid);
  return save({"KelvrinAPIKey", "KelvrinAppToken", "KelvrinS2SToken", "KelvrinWorkspace", "KelvrinAppUUID"});
}

Error Config::SaveTokens(std::string_view client_id, std::string_view client_secret,
                         std::string_view access_token, std::string_view refresh_token,
                         Time expiry) {
  ClientID = std::string(client_id);
  ClientSecret = std::string(client_secret);
  AccessToken = std::string(access_token);
  RefreshToken = std::string(refresh_token);
  TokenExpiry = expiry;
  AuthHeaderVal.clear();
  return save({"ClientID", "ClientSecret", "AccessToken", "RefreshToken", "TokenExpiry", "AuthHeaderVal"});
}

Error Config::ClearTokens() {
  AuthHeaderVal.clear();
  AccessToken.clear();
  RefreshToken.clear();
  TokenExpiry = kZeroTime;
  ClientID.clear();
  ClientSecret.clear();
  KelvrinAppToken.clear();
  KelvrinAPIKey.clear();
  KelvrinS2SToken.clear();
  KelvrinWorkspace.clear();
  KelvrinAppUUID.clear();
  return save({"AuthHeaderVal", "AccessToken", "RefreshToken", "TokenExpiry", "ClientID", "ClientSecret",
               "KelvrinAppToken", "KelvrinAPIKey", "KelvrinS2SToken", "KelvrinWorkspace", "KelvrinAppUUID"});
}

Error RemoveDefaultData(const base::Environment& env) {
  const std::string path = defaultConfigPath(env);
  const std::string dir = cliutil::Dir(path);
  // What could not be removed, each with why: the rest goes all the same.
  // Every path is walked as a save walks it: where another user can change
  // a folder or link on the way (their HOME, as sudo without -H runs),
  // nothing there is removed, and the error says what to do instead.
  std::vector<std::string> left;
  auto keep = [&left](const std::string& what, const Error& why) {
    // (A removal's own error names the path first: said once.)
    std::string reason = why.message();
    if (const std::string named = "remove " + what + ": "; reason.starts_with(named)) reason.erase(0, named.size());
    std::string text = what + " (" + reason;
    if (why.Is(trustedfs::ErrPlantedFile()) && !why.Is(trustedfs::ErrWritableByOthers())) {
      text += "; " + trustedfs::OwnHomeRemedy();
    }
    left.push_back(text + ")");
  };
  // A folder above it that only the lock made goes again with it.
  // (Something is there, or may be: the walk did not get far enough to
  // tell.)
  auto parent = trustedfs::FilePlace::Find(cliutil::Dir(dir));
  const bool had_parent = parent.ok() ? parent->exists
                                      : !parent.error().Is(trustedfs::ErrNoSuchFile()) &&
                                            !parent.error().Is(trustedfs::ErrFolderNotMade());
  {
    // Held like a save holds it (its folder made for it when missing), so
    // that no save is half done meanwhile: a save that waits for it finds
    // the entries and the file gone, and makes the folder again.
    auto lock = lockConfig(path, true);
    if (!lock.ok()) {
      keep(path, lock.error());
    } else {
      if (!KeyringDisabled(env)) {
        for (std::string_view key : kSecretKeys) secretDelete(env, std::string(key));
      }
      // The file, or a link there (its file stays, and so does what
      // belongs to it).
      if (Error e = trustedfs::RemovePath(path, trustedfs::RemoveKind::kFile)) keep(path, e);
      // With it go the temporary files of saves that were killed and the
      // whole new text a save writing in place kept (either can hold a key
      // in clear), and, as the lock goes, its lock file (one left by a save
      // killed while it held the lock included).
      Error unnamed = trustedfs::RemoveStaleTempFiles(path, std::chrono::seconds(0));
      if (auto name = trustedfs::FitName("", fs::path(path).filename().string(), ".new"); name.ok()) {
        if (Error e = trustedfs::RemovePath(cliutil::Dir(path) + "/" + *name, trustedfs::RemoveKind::kFile)) {
          if (!unnamed) unnamed = e;
        }
      } else {
        unnamed = name.error();
      }
      if (unnamed) keep(path, unnamed);
    }
  }
  if (dir != "." && parent.ok()) {
    // Through the folders walked before the lock: the file's folder in the
    // one above it (the very one the walk saw, or the one the lock made),
    // and that one where the lock made it. Each goes only when empty.
    auto above = parent->exists ? trustedfs::EnterFound(*parent) : parent->folder.Sub(parent->name);
    if (above.ok()) (void)trustedfs::RemoveEmptyIn(*above, fs::path(dir).filename().string());
    if (!had_parent) (void)trustedfs::RemoveEmptyIn(parent->folder, parent->name);
  } else if (dir != ".") {
    // No folder above it could be walked to before the lock: nothing was
    // held to act through.
    (void)trustedfs::RemoveEmptyFolder(dir);
    if (!had_parent) (void)trustedfs::RemoveEmptyFolder(cliutil::Dir(dir));
  }
  if (std::string home = HomeDir(env); !home.empty()) {
    // The response cache kept through a link of the user's own at its
    // folder, as its writes follow it: its entries go too (the link goes
    // with the tree, the folder it names stays).
    const std::string cache = (fs::path(home) / ".cache/kelvrin").string();
    if (auto parent = trustedfs::Folder::Open(cache); parent.ok()) {
      (void)trustedfs::EmptyLinkedFolder(*parent, "http", cache + "/http");
    }
    for (const char* tree : {".local/share/kelvrin", ".cache/kelvrin"}) {
      const std::string t = (fs::path(home) / tree).string();
      if (Error e = trustedfs::RemovePath(t, trustedfs::RemoveKind::kTree)) keep(t, e);
    }
  }
  if (left.empty()) return Error();
  std::string text = "not removed: ";
  for (size_t i = 0; i < left.size(); i++) text += (i == 0 ? "" : ", ") + left[i];
  return Error(text);
}

std::string_view TierCredentialVar(std::string_view tier) {
  if (tier == "management") return "KELVRIN_API_KEY";
  if (tier == "s2s") return "KELVRIN_S2S_TOKEN";
  return "KELVRIN_APP_TOKEN";
}

Credential TierCredential(const Config& cfg, std::string_view tier) {
  Credential cred;
  const bool untiered = tier != "client" && tier != "management" && tier != "s2s";
  if (untiered) {
    // The record's own values: a legacy header stored in the file or the
    // keyring comes first, then the App Token, which holds KELVRIN_APP_TOKEN
    // when the variable is set.
    if (!cfg.AuthHeaderVal.empty()) {
      cred.value = cfg.AuthHeaderVal;
      cred.source = cfg.AuthSource.empty() || cfg.AuthSource.starts_with("env:") ? "config" : cfg.AuthSource;
    } else if (!cfg.KelvrinAppToken.empty()) {
      cred.value = cfg.KelvrinAppToken;
      if (cfg.IsEnvOverride("KelvrinAppToken")) cred.envVar = "KELVRIN_APP_TOKEN";
      cred.source = cred.fromEnv() ? "env:" + cred.envVar : (cfg.AuthSource.empty() ? "config" : cfg.AuthSource);
    }
    return cred;
  }
  std::string_view var = TierCredentialVar(tier);
  if (std::string v = cfg.Env.Get(var); !v.empty()) {
    cred.value = v;
    cred.envVar = std::string(var);
    cred.source = "env:" + cred.envVar;
    return cred;
  }
  std::vector<const std::string*> stored;
  if (tier == "client") {
    stored = {&cfg.KelvrinAppToken, &cfg.AuthHeaderVal};
  } else if (tier == "management") {
    stored = {&cfg.KelvrinAPIKey};
  } else {
    stored = {&cfg.KelvrinS2SToken};
  }
  for (const std::string* v : stored) {
    if (v->empty()) continue;
    cred.value = *v;
    break;
  }
  if (cred.value.empty()) return cred;
  if (tier == "management" || tier == "s2s") {
    cred.source = cfg.CredentialStorage == "keyring" ? "keyring" : "config";
  } else {
    cred.source = cfg.AuthSource.empty() ? "config" : cfg.AuthSource;
  }
  return cred;
}

}  // namespace kelvrin::config
