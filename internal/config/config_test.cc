#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <fstream>
#include <map>

#include "internal/base/environment.h"
#include "internal/config/keyring.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/in_place_write.h"
#include "tests/support/child.h"
#include "tests/support/fifo_feeder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "internal/trustedfs/trustedfs_testing.h"

namespace kelvrin::config {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private HOME, a clean environment and an in-memory keyring.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvrin-config-XXXXXX";
    home_ = mkdtemp(tmpl);
    env_.Set("HOME", home_.string());
    keyring_ = std::make_shared<MemoryKeyring>();
    SetKeyring(keyring_);
  }
  void TearDown() override {
    SetKeyring(nullptr);
    fs::remove_all(home_);
  }
  fs::path DefaultPath() const { return home_ / ".config/kelvrin/config.toml"; }
  void WriteConfig(const std::string& text) {
    fs::create_directories(DefaultPath().parent_path());
    std::ofstream(DefaultPath()) << text;
  }
  std::shared_ptr<Config> MustLoad(std::string_view path = "") {
    auto c = Load(path, env_, baseURLOverride_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : std::make_shared<Config>();
  }

  fs::path home_;
  base::Environment env_;
  std::string baseURLOverride_;  // --base-url
  std::shared_ptr<MemoryKeyring> keyring_;
};

TEST_F(ConfigTest, DefaultsWithoutFile) {
  auto c = MustLoad();
  EXPECT_EQ(c->BaseURL, kPublicAPIBaseURL);
  EXPECT_EQ(c->Path, DefaultPath().string());
  EXPECT_EQ(c->AuthSource, "");
  EXPECT_EQ(c->KelvrinAppToken, "");
  EXPECT_EQ(c->TokenExpiry, kZeroTime);
}

TEST_F(ConfigTest, TildeIsNotExpandedAndPathArgumentBeatsEnv) {
  env_.Set("KELVRIN_CONFIG", "/nonexistent/other.toml");
  EXPECT_EQ(MustLoad("~/cfg.toml")->Path, "~/cfg.toml");
  EXPECT_EQ(MustLoad()->Path, "/nonexistent/other.toml");
  EXPECT_EQ(expandHomePath(" ~/a ", env_), (home_ / "a").string());
  EXPECT_EQ(expandHomePath("/abs", env_), "/abs");
  EXPECT_EQ(expandHomePath("rel", env_), (home_ / "rel").string());
}

TEST_F(ConfigTest, FileBeatsKeyringAndKeyringFillsEmptySecrets) {
  WriteConfig("app_token = \"from-file\"\napi_key = \"\"\nunknown = 3\n");
  keyring_->Put("app_token", "from-keyring");
  keyring_->Put("api_key", "key-from-keyring");
  auto c = MustLoad();
  EXPECT_EQ(c->KelvrinAppToken, "from-file");
  EXPECT_EQ(c->KelvrinAPIKey, "key-from-keyring");
  EXPECT_EQ(c->AuthSource, "config");
}

TEST_F(ConfigTest, InvalidTomlFailsLoad) {
  WriteConfig("app_token = \n");
  auto c = Load("", env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("parsing config " + DefaultPath().string() + ": ", 0), 0u)
      << c.error().message();
  WriteConfig("base_url = 5\n");
  EXPECT_FALSE(Load("", env_).ok());
  // A folder or missing file gives the defaults.
  EXPECT_TRUE(Load(home_.string(), env_).ok());
}

// What is not a regular file gives the defaults, unread, and never holds
// the load up: the FIFO's feeder hands a base URL to whatever opens it, so
// a load that waited for it would take that URL here instead of hanging.
// Another user's file fails the load (with root's tests, which can make
// one), and so does a configuration that their file stands behind.
TEST_F(ConfigTest, WhatIsNotARegularFileOfThisUserOrRootIsNotRead) {
  fs::create_directories(DefaultPath().parent_path());
  {
    kelvrin::testing::FifoFeeder fifo(DefaultPath(), "base_url = \"http://127.0.0.1:9/fed\"\n");
    EXPECT_EQ(MustLoad()->BaseURL, kPublicAPIBaseURL);
  }
  fs::remove(DefaultPath());
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root (chown)";
  WriteConfig("base_url = \"http://127.0.0.1:9/theirs\"\n");
  ASSERT_EQ(chown(DefaultPath().c_str(), 65534, 65534), 0);
  auto c = Load("", env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "reading config: open " + DefaultPath().string() + ": owned by nobody, not by this user or root; use a configuration file of your own with "
            "--config <file>, or run with your own HOME (sudo -H)");
  ASSERT_EQ(chown(DefaultPath().c_str(), 0, 0), 0);
  EXPECT_EQ(MustLoad()->BaseURL, "http://127.0.0.1:9/theirs");
}

// Found by the configuration fuzz target: characters outside ASCII where
// the TOML parser looks for white space fail the load with a line and
// column, instead of running into undefined behaviour in the parser. Inside
// strings they load, and a save keeps them.
TEST_F(ConfigTest, CharactersOutsideStringsFailLoadAndStringsKeepThem) {
  WriteConfig("f\xEF\xB7\xBF" "f");
  auto c = Load("", env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "parsing config " + DefaultPath().string() +
                                     ": toml: line 1 (column 2): unexpected character U+FDFF outside a "
                                     "string or comment");
  WriteConfig("base_url = \"https://x.example\" \xC3\xA9\n");
  EXPECT_FALSE(Load("", env_).ok());

  WriteConfig("base_url = \"https://\xC3\xA9.example/\xEF\xB7\xBF\" # \xC3\xA9\n[headers]\n\"X-\\u00e9\" = '\xC3\xA9'\n");
  env_.Set("KELVRIN_NO_KEYRING", "1");
  auto d = MustLoad();
  EXPECT_EQ(d->BaseURL, "https://\xC3\xA9.example/\xEF\xB7\xBF");
  EXPECT_EQ(d->Headers["X-\xC3\xA9"], "\xC3\xA9");
  d->AllowInsecureStorage = true;
  ASSERT_FALSE(d->SaveCredential("tok"));
  auto e = MustLoad();
  EXPECT_EQ(e->BaseURL, d->BaseURL);
  EXPECT_EQ(e->Headers, d->Headers);
  EXPECT_EQ(e->KelvrinAppToken, "tok");
}

// Found by the configuration fuzz target: toml++ writes a key holding a
// quote without quotes, and the file would no longer load. The save is
// refused and the file left as it was.
TEST_F(ConfigTest, SaveRefusesKeysThatCannotBeWrittenBackAndNamesThem) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"[headers]\n\"X-It's\" = \"v\"\n", R"("headers"."X-It's")"},
      {"\"tab\\there\" = 1\n", R"("tab\there")"},
      {"[other]\n\"line\\nbreak\" = true\n", R"("other"."line\nbreak")"},
      {"base_url = \"https://a.example\"\n[[list]]\nok = 1\n[[list]]\n\"it's\" = 2\n", R"("list"."it's")"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.text);
    env_.Set("KELVRIN_NO_KEYRING", "1");
    auto cfg = MustLoad();
    cfg->AllowInsecureStorage = true;
    Error err = cfg->SaveCredential("tok");
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), "marshaling config: the key " + std::string(c.key) + " in " + DefaultPath().string() +
                                 " cannot be written back (it holds a quote, tab or line break); rename or remove it");
    EXPECT_EQ(ReadFile(DefaultPath()), c.text);
    MustLoad();
  }
}

// A save that fails after it changed the keyring puts the old entries back:
// the unchanged file and the keyring still agree. What cannot be put back
// is named in the error.
TEST_F(ConfigTest, FailedSaveRestoresTheKeyring) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    bool unreadable;
    bool clear;  // ClearTokens instead of SaveCredential
    std::string note;
  } cases[] = {
      {"replaced token comes back", {{"app_token", "old-token"}}, false, false, ""},
      {"new token goes again", {}, false, false, ""},
      {"cleared entries come back", {{"app_token", "old-token"}, {"api_key", "old-key"}}, false, true, ""},
      {"unreadable entry is named", {{"app_token", "old-token"}}, true, false,
       " (the keyring now holds new values of app_token that the configuration file does not reflect; run "
       "the command again)"},
  };
  for (const Case& c : cases) {
    keyring_ = std::make_shared<MemoryKeyring>();
    SetKeyring(keyring_);
    fs::remove_all(DefaultPath());
    for (const auto& [k, v] : c.before) keyring_->Put(k, v);
    // A folder put at the path after the keyring was written fails the
    // write.
    auto cfg = MustLoad();
    cfg->beforeFileWrite = [this] { fs::create_directories(DefaultPath()); };
    keyring_->fail_get = c.unreadable;
    Error err = c.clear ? cfg->ClearTokens() : cfg->SaveCredential("new-token");
    keyring_->fail_get = false;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), "write " + DefaultPath().string() + ": a folder, not a regular file" + c.note) << c.name;
    if (c.unreadable) {
      EXPECT_EQ(keyring_->Lookup("app_token"), "new-token") << c.name;
    } else {
      EXPECT_EQ(keyring_->Size(), c.before.size()) << c.name;
      for (const auto& [k, v] : c.before) EXPECT_EQ(keyring_->Lookup(k), v) << c.name << " " << k;
    }
  }
  // A folder there before the save is refused before anything changes.
  keyring_ = std::make_shared<MemoryKeyring>();
  SetKeyring(keyring_);
  auto cfg = MustLoad();
  Error err = cfg->SaveCredential("new-token");
  EXPECT_EQ(err.message(), "write " + DefaultPath().string() + ": a folder, not a regular file");
  EXPECT_EQ(keyring_->Size(), 0u);
}

// Found by the configuration fuzz target: toml++'s writer estimates the
// width of an array with arithmetic that is undefined behaviour for some
// numbers. A save of a file holding one is refused; others are kept.
TEST_F(ConfigTest, SaveRefusesArraysTheWriterCannotMeasure) {
  env_.Set("KELVRIN_NO_KEYRING", "1");
  for (const char* text : {"b = [nan]\n", "b = [1, [-inf]]\n", "b = [0.01]\n",
                           "b = [{ c = -9223372036854775808 }]\n"}) {
    WriteConfig(text);
    auto c = MustLoad();
    c->AllowInsecureStorage = true;
    Error err = c->SaveCredential("tok");
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(),
              "marshaling config: an array holds a number that cannot be written back "
              "(NaN, infinity, the smallest integer or a fraction near zero)");
    EXPECT_EQ(ReadFile(DefaultPath()), text);
  }
  WriteConfig("b = [0, 0.5, -1e300, 9223372036854775807]\nc = nan\nd = 0.01\n");
  auto c = MustLoad();
  c->AllowInsecureStorage = true;
  ASSERT_FALSE(c->SaveCredential("tok"));
  EXPECT_EQ(MustLoad()->KelvrinAppToken, "tok");
}

TEST_F(ConfigTest, AuthSourceTable) {
  WriteConfig("access_token = \"at\"\n");
  EXPECT_EQ(MustLoad()->AuthSource, "config");
  std::ofstream(DefaultPath().parent_path() / ".vorlund-managed") << "";
  EXPECT_EQ(MustLoad()->AuthSource, "vorlund");
  env_.Set("KELVRIN_APP_TOKEN", "env-token");
  auto c = MustLoad();
  EXPECT_EQ(c->AuthSource, "env:KELVRIN_APP_TOKEN");
  EXPECT_EQ(c->KelvrinAppToken, "env-token");
}

// The one order of every reader of a tier's credential: the tier's variable,
// then the file's value, then the keyring's; with where the winner came from.
TEST_F(ConfigTest, TierCredentialOrderAndSource) {
  struct Case {
    const char* name;
    const char* file;                                // the file's text
    std::vector<std::pair<std::string, std::string>> keyring;  // account, value
    std::vector<std::pair<std::string, std::string>> env;
    const char* tier;
    const char* value;
    const char* source;
  } cases[] = {
      {"nothing anywhere", "", {}, {}, "management", "", ""},
      {"the variable wins over the file", "api_key = \"file-key\"\n", {}, {{"KELVRIN_API_KEY", "env-key"}},
       "management", "env-key", "env:KELVRIN_API_KEY"},
      {"the file wins over the keyring", "api_key = \"file-key\"\n", {{"api_key", "ring-key"}}, {},
       "management", "file-key", "config"},
      {"the keyring fills what the file leaves", "", {{"s2s_token", "ring-s2s"}}, {}, "s2s", "ring-s2s",
       "config"},
      {"a saved secret's source is the keyring", "credential_storage = \"keyring\"\n",
       {{"api_key", "ring-key"}}, {}, "management", "ring-key", "keyring"},
      {"an empty variable is unset", "s2s_token = \"file-s2s\"\n", {}, {{"KELVRIN_S2S_TOKEN", ""}}, "s2s",
       "file-s2s", "config"},
      {"client: the App Token before the legacy header", "app_token = \"app\"\nauth_header = \"legacy\"\n", {},
       {}, "client", "app", "config"},
      {"client: the legacy header when there is no App Token", "auth_header = \"legacy\"\n", {}, {}, "client",
       "legacy", "config"},
      {"client: the variable first", "app_token = \"app\"\n", {}, {{"KELVRIN_APP_TOKEN", "env-app"}}, "client",
       "env-app", "env:KELVRIN_APP_TOKEN"},
      {"untiered: the legacy header before the App Token", "app_token = \"app\"\nauth_header = \"legacy\"\n",
       {}, {}, "", "legacy", "config"},
      {"untiered: a stored legacy header before the variable", "auth_header = \"legacy\"\n", {},
       {{"KELVRIN_APP_TOKEN", "env-app"}}, "", "legacy", "config"},
      {"untiered: a legacy header in the keyring before the variable", "", {{"auth_header", "ring-legacy"}},
       {{"KELVRIN_APP_TOKEN", "env-app"}}, "", "ring-legacy", "config"},
      {"untiered: the variable over a stored App Token", "app_token = \"app\"\n", {},
       {{"KELVRIN_APP_TOKEN", "env-app"}}, "", "env-app", "env:KELVRIN_APP_TOKEN"},
      {"untiered: any other tier name", "auth_header = \"legacy\"\n", {}, {{"KELVRIN_APP_TOKEN", "env-app"}},
       "reports", "legacy", "config"},
      {"another tier's variable does not count", "", {}, {{"KELVRIN_API_KEY", "env-key"}}, "s2s", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring_ = std::make_shared<MemoryKeyring>();
    SetKeyring(keyring_);
    for (const auto& [account, value] : c.keyring) keyring_->Put(account, value);
    base::Environment env{{"HOME", home_.string()}};
    for (const auto& [name, value] : c.env) env.Set(name, value);
    WriteConfig(c.file);
    auto cfg = Load("", env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    Credential cred = TierCredential(**cfg, c.tier);
    EXPECT_EQ(cred.value, c.value);
    EXPECT_EQ(cred.source, c.source);
    EXPECT_EQ(cred.fromEnv(), std::string_view(c.source).starts_with("env:"));
  }
  // A stored client credential is named by the record's AuthSource.
  std::ofstream(DefaultPath().parent_path() / ".vorlund-managed") << "";
  WriteConfig("app_token = \"app\"\n");
  EXPECT_EQ(TierCredential(*MustLoad(), "client").source, "vorlund");
}

TEST_F(ConfigTest, EnvTokenIsNotWrittenBackAndSecondSaveKeepsStoredToken) {
  keyring_->Put("app_token", "stored-token");
  env_.Set("KELVRIN_APP_TOKEN", "env-token");
  auto c = MustLoad();
  ASSERT_EQ(c->KelvrinAppToken, "env-token");
  ASSERT_FALSE(c->SaveWorkspaceLogin("key-1", "ws-1"));
  EXPECT_EQ(keyring_->Lookup("app_token"), "stored-token");
  EXPECT_EQ(keyring_->Lookup("api_key"), "key-1");
  EXPECT_EQ(c->KelvrinAppToken, "env-token");
  EXPECT_EQ(c->CredentialStorage, "keyring");
  // A second save from the same record must not delete the stored token.
  ASSERT_FALSE(c->SaveWorkspaceLogin("key-2", "ws-2"));
  EXPECT_EQ(keyring_->Lookup("app_token"), "stored-token");
  EXPECT_EQ(keyring_->Lookup("api_key"), "key-2");
  std::string text = ReadFile(DefaultPath());
  EXPECT_NE(text.find("workspace_uuid = \"ws-2\""), std::string::npos) << text;
  EXPECT_EQ(text.find("stored-token"), std::string::npos) << text;
  EXPECT_EQ(ModeOf(DefaultPath()), 0600u);
  EXPECT_EQ(ModeOf(DefaultPath().parent_path()), 0700u);
}

TEST_F(ConfigTest, UnreadableKeyringEntryIsNotDeletedBySave) {
  keyring_->Put("app_token", "precious");
  keyring_->fail_get = true;
  auto c = MustLoad();
  EXPECT_EQ(c->KelvrinAppToken, "");
  keyring_->fail_get = false;
  ASSERT_FALSE(c->SaveWorkspaceLogin("key", "ws"));
  EXPECT_EQ(keyring_->Lookup("app_token"), "precious");
  // A setter that replaces the value is authoritative.
  ASSERT_FALSE(c->ClearTokens());
  EXPECT_EQ(keyring_->Lookup("app_token"), std::nullopt);
}

TEST_F(ConfigTest, BaseURLOverrideBeatsEnvAndIsNotSaved) {
  WriteConfig("base_url = \"https://file.example\"\n");
  env_.Set("KELVRIN_BASE_URL_OVERRIDE", "https://env.example/");
  baseURLOverride_ = "http://127.0.0.1:9//";
  auto c = MustLoad();
  EXPECT_EQ(c->BaseURL, "http://127.0.0.1:9");
  EXPECT_TRUE(c->IsEnvOverride("BaseURL"));
  ASSERT_FALSE(c->SaveCredential("tok"));
  EXPECT_NE(ReadFile(DefaultPath()).find("base_url = \"https://file.example\""), std::string::npos);
  baseURLOverride_.clear();
  env_.Unset("KELVRIN_BASE_URL_OVERRIDE");
  fs::remove(DefaultPath());
  auto d = MustLoad();
  baseURLOverride_ = "https://flag.example";
  auto e = MustLoad();
  ASSERT_FALSE(e->SaveCredential("tok"));
  EXPECT_EQ(MustLoad()->BaseURL, "https://flag.example");  // override still set
  baseURLOverride_.clear();
  EXPECT_EQ(MustLoad()->BaseURL, kPublicAPIBaseURL);
}

TEST_F(ConfigTest, SecretAccountsOfOtherFilesCarryTheAbsolutePath) {
  fs::path other = home_ / "other" / "c.toml";
  auto c = MustLoad(other.string());
  ASSERT_FALSE(c->SaveCredential("tok"));
  EXPECT_EQ(keyring_->Lookup(other.string() + ":app_token"), "tok");
  EXPECT_EQ(keyring_->Lookup("app_token"), std::nullopt);

  fs::path cwd = fs::current_path();
  fs::current_path(home_);
  env_.Set("KELVRIN_CONFIG", "rel/c.toml");
  auto r = MustLoad();
  EXPECT_EQ(r->secretKey("api_key"), (home_ / "rel/c.toml").string() + ":api_key");
  env_.Set("KELVRIN_CONFIG", ".config/kelvrin/config.toml");
  EXPECT_EQ(MustLoad()->secretKey("api_key"), "api_key");  // absolute form is the default
  fs::current_path(cwd);
}

TEST_F(ConfigTest, NoKeyringRefusesPlaintextWithoutConsent) {
  WriteConfig("base_url = \"https://file.example\"\n");
  std::string before = ReadFile(DefaultPath());
  env_.Set("KELVRIN_NO_KEYRING", "1");
  auto c = MustLoad();
  ::testing::internal::CaptureStderr();
  Error err = c->SaveCredential("tok-1234");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "OS credential storage unavailable; no plaintext fallback is permitted");
  EXPECT_EQ(ReadFile(DefaultPath()), before);

  chmod(DefaultPath().c_str(), 0644);
  c->AllowInsecureStorage = true;
  ASSERT_FALSE(c->SaveCredential("tok-1234"));
  std::string text = ReadFile(DefaultPath());
  EXPECT_NE(text.find("app_token = \"tok-1234\""), std::string::npos) << text;
  EXPECT_EQ(text.find("credential_storage"), std::string::npos) << text;
  EXPECT_EQ(ModeOf(DefaultPath()), 0600u);  // holds a secret now
  EXPECT_EQ(keyring_->Size(), 0u);

  // Any text survives the file's quoting.
  const std::string odd = "a'b\"c\\d\ne\t\u00e9 ''' ";
  ASSERT_FALSE(c->SaveCredential(odd));
  EXPECT_EQ(MustLoad()->KelvrinAppToken, odd);
}

TEST_F(ConfigTest, RefusingKeyringWarnsOnceAndFailsWithoutConsent) {
  keyring_->fail_set = true;
  auto c = MustLoad();
  ::testing::internal::CaptureStderr();
  Error err = c->SaveCredential("tok");
  c->SaveCredential("tok");
  std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  // Once per process: another test may already have printed it.
  EXPECT_TRUE(warned.empty() ||
              warned ==
                  "warning: OS keyring unavailable; plaintext storage requires explicit "
                  "--insecure-storage consent\n")
      << warned;
  EXPECT_FALSE(fs::exists(DefaultPath()));
}

TEST_F(ConfigTest, SavePreservesForeignKeysAndWritesEveryKey) {
  WriteConfig(
      "base_url = \"https://file.example\"\nextra = \"keep\"\n[headers]\nX-Old = \"1\"\n"
      "[plugin]\nname = \"p\"\n");
  auto c = MustLoad();
  EXPECT_EQ(c->Headers.at("X-Old"), "1");
  // Only the setter's fields are saved: a header changed in memory is not.
  c->Headers = {{"X-New", "2"}};
  ASSERT_FALSE(c->SaveTokens("cid", "csecret", "atok", "rtok", Time(std::chrono::seconds(1700000000))));
  std::string text = ReadFile(DefaultPath());
  for (const char* want :
       {"extra = \"keep\"", "[plugin]", "name = \"p\"", "X-Old = \"1\"", "app_token = \"\"",
        "api_key = \"\"", "s2s_token = \"\"", "app_uuid = \"\"", "registered_client_id = \"\"",
        "client_id = \"cid\"", "token_expiry = 2023-11-14T22:13:20Z",
        "credential_storage = \"keyring\""}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("X-New"), std::string::npos) << text;
  EXPECT_EQ(text.find("csecret"), std::string::npos) << text;
  // Plain values before tables, keys sorted.
  EXPECT_LT(text.find("workspace_uuid"), text.find("[headers]"));
  EXPECT_LT(text.find("access_token"), text.find("api_key"));
  auto d = MustLoad();
  EXPECT_EQ(d->TokenExpiry, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(d->ClientSecret, "csecret");
  EXPECT_EQ(d->Headers.size(), 1u);
  // No temporary files are left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(DefaultPath().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(ConfigTest, ClearTokensEmptiesCredentialsAndKeepsBaseAndHeaders) {
  WriteConfig("base_url = \"https://file.example\"\n[headers]\nX-A = \"1\"\n");
  auto c = MustLoad();
  ASSERT_FALSE(c->SaveProvisionedCredentials("key", "app", "s2s", "ws", "app-uuid"));
  EXPECT_EQ(keyring_->Size(), 3u);
  ASSERT_FALSE(c->ClearTokens());
  EXPECT_EQ(keyring_->Size(), 0u);
  auto d = MustLoad();
  EXPECT_EQ(d->BaseURL, "https://file.example");
  EXPECT_EQ(d->Headers.at("X-A"), "1");
  EXPECT_EQ(d->KelvrinWorkspace, "");
  EXPECT_EQ(d->KelvrinAppUUID, "");
  EXPECT_EQ(d->CredentialStorage, "");
}

TEST_F(ConfigTest, RegistrationHelpers) {
  Config c;
  EXPECT_FALSE(c.IsSelfRegistered(""));
  c.StampRegistration("cid", "http://127.0.0.1/cb");
  EXPECT_TRUE(c.IsSelfRegistered("cid"));
  EXPECT_EQ(c.RegisteredCallbackFor("cid"), "http://127.0.0.1/cb");
  EXPECT_EQ(c.RegisteredCallbackFor("other"), "");
  c.KelvrinAppToken = "app";
  EXPECT_EQ(c.AuthHeader(), "app");
  c.AuthHeaderVal = "legacy";
  EXPECT_EQ(c.AuthHeader(), "legacy");
}

TEST_F(ConfigTest, RemoveDefaultData) {
  fs::create_directories(home_ / ".local/share/kelvrin");
  std::ofstream(home_ / ".local/share/kelvrin/data.db") << "x";
  fs::create_directories(home_ / ".cache/kelvrin/http");
  keyring_->Put("app_token", "a");
  keyring_->Put("/elsewhere/c.toml:app_token", "b");
  ASSERT_FALSE(RemoveDefaultData(env_));  // no configuration file at all
  // The folders made to hold the lock went again.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/kelvrin"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/kelvrin"));
  EXPECT_EQ(keyring_->Lookup("app_token"), std::nullopt);
  EXPECT_EQ(keyring_->Lookup("/elsewhere/c.toml:app_token"), "b");

  // The response cache kept through the user's own link at its folder, as
  // its writes follow it: its entries go, the folder the link names stays.
  const fs::path kept = home_ / "fast-disk/http";
  fs::create_directories(kept);
  std::ofstream(kept / "0123456789abcdef.json") << "{}";
  fs::create_directories(home_ / ".cache/kelvrin");
  fs::create_directory_symlink(kept, home_ / ".cache/kelvrin/http");
  ASSERT_FALSE(RemoveDefaultData(env_));
  EXPECT_FALSE(fs::exists(home_ / ".cache/kelvrin"));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_TRUE(fs::is_empty(kept));

  WriteConfig("base_url = \"x\"\n");
  std::ofstream(DefaultPath().parent_path() / "other") << "";
  ASSERT_FALSE(RemoveDefaultData(env_));
  EXPECT_FALSE(fs::exists(DefaultPath()));
  EXPECT_TRUE(fs::exists(DefaultPath().parent_path() / "other"));
  fs::remove(DefaultPath().parent_path() / "other");
  WriteConfig("base_url = \"x\"\n");
  // What killed saves left (a temporary file, just written, can hold a key;
  // the lock file of a save killed while it held it) goes with the file.
  for (const char* left : {".config.toml.tmp-K1lled", ".config.toml.lock"}) {
    std::ofstream(DefaultPath().parent_path() / left) << "api_key = \"kvrwk_x\"\n";
  }
  ASSERT_FALSE(RemoveDefaultData(env_));
  EXPECT_FALSE(fs::exists(DefaultPath().parent_path()));
}

// A save to a file not made yet (at its own name, and where a dotfiles
// link points), killed at each step of its write (the steps taken from a
// real save, so that a step added there is swept too): a load then reads
// the defaults (nothing was saved) or the whole new text, never an empty
// file as if it were the defaults; the next save goes through; and no
// copy of the text with the key is left beside the file.
TEST_F(ConfigTest, ASaveToAFileNotMadeYetKilledAtAnyStepLeavesNoEmptyFileNorAKeyBesideIt) {
  const fs::path dots = home_ / "dotfiles", real = dots / "config.toml";
  const std::string key = "kvrwk_killed-save-0001";
  struct Setup {
    const char* name;
    bool through_link;
  } setups[] = {{"at its own name", false}, {"through a dotfiles link", true}};
  for (const Setup& setup : setups) {
    auto reset = [&] {
      fs::remove_all(home_ / ".config");
      fs::remove_all(dots);
      fs::create_directories(dots);
      if (setup.through_link) {
        fs::create_directories(DefaultPath().parent_path());
        fs::create_symlink(real, DefaultPath());
      }
    };
    const fs::path file = setup.through_link ? real : DefaultPath();
    auto saveKey = [&](const std::function<int(std::string_view)>& hook) {
      auto c = MustLoad();
      c->AllowInsecureStorage = true;
      c->inPlaceStep = hook;
      return c->SaveWorkspaceLogin(key, "ws-new");
    };
    // The steps of a whole save.
    reset();
    std::vector<std::string> steps;
    ASSERT_FALSE(saveKey([&](std::string_view step) {
      steps.emplace_back(step);
      return 0;
    }));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "mark"), steps.end()) << "a file not made yet is never written in place";
    for (const std::string& step : steps) {
      SCOPED_TRACE(std::string(setup.name) + ", killed at " + step);
      reset();
      EXPECT_TRUE(kelvrin::testing::KillChildAtStop([&](const std::function<void()>& stop) {
        (void)saveKey([&](std::string_view at) {
          if (at == step) stop();
          return 0;
        });
      }));
      if (setup.through_link) {
        EXPECT_TRUE(fs::is_symlink(DefaultPath()));
      }
      // Nothing, or the whole new text: never an empty file.
      if (fs::exists(file)) {
        EXPECT_NE(kelvrin::testing::ReadFile(file.string()).find("workspace_uuid = \"ws-new\""), std::string::npos);
      }
      auto loaded = Load("", env_);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ((*loaded)->KelvrinWorkspace, fs::exists(file) ? "ws-new" : "");
      // The next save goes through. Beside the file is nothing but the
      // killed save's temporary file (locked until it had its name: the
      // sweep of a later save takes it once it is a few seconds old, as it
      // does here with no minimum age).
      ASSERT_FALSE(saveKey(nullptr));
      auto beside = [&] {
        std::vector<std::string> names;
        for (const fs::path& dir : {file.parent_path(), DefaultPath().parent_path()}) {
          for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "config.toml") names.push_back(name);
          }
        }
        return names;
      };
      for (const std::string& name : beside()) EXPECT_TRUE(name.starts_with(".config.toml.tmp-")) << name;
      ASSERT_FALSE(trustedfs::RemoveStaleTempFiles(DefaultPath().string(), std::chrono::seconds(0)));
      EXPECT_EQ(beside(), std::vector<std::string>());
    }
  }
}

// A save that writes the file in place (one of two hard links), killed or
// failing at each step of that write, over an old text longer and one
// shorter than the new: afterwards the file loads as the old or the new
// settings, or loading fails naming the whole new text kept beside it and
// how to put it back; a save meanwhile refuses to go over either, and the
// command given puts the new text back.
TEST_F(ConfigTest, ASaveInPlaceStoppedAtAnyStepLoadsOldOrNewOrNamesTheWholeNewText) {
  const fs::path link = home_ / "second-name.toml";
  const std::string path = DefaultPath().string();
  const std::string kept = trustedfs::NewContentPath(path).value();
  const std::string olds[] = {"# " + std::string(4000, 'o') + "\nworkspace_uuid = \"ws-old\"\n",
                              "workspace_uuid = \"ws-old\"\n"};
  for (const std::string& old : olds) {
    for (bool killed : {true, false}) {
      for (const char* step :
           {"open", "allocate", "keep", "mark", "write", "truncate", "sync", "unmark", "remove"}) {
        SCOPED_TRACE(std::string(old.size() > 100 ? "longer old, " : "shorter old, ") +
                     (killed ? "killed at " : "failing at ") + step);
        fs::remove(link);
        fs::remove(kept);
        WriteConfig(old);
        fs::create_hard_link(DefaultPath(), link);
        auto c = MustLoad();
        Error err;
        if (killed) {
          EXPECT_TRUE(kelvrin::testing::KillChildAtStop([&](const std::function<void()>& stop) {
            c->inPlaceStep = [&](std::string_view at) {
              if (at == step) stop();
              return 0;
            };
            (void)c->SaveWorkspaceLogin("key-new", "ws-new");
          }));
        } else {
          c->inPlaceStep = [&](std::string_view at) { return at == step ? EIO : 0; };
          err = c->SaveWorkspaceLogin("key-new", "ws-new");
        }
        c->inPlaceStep = nullptr;
        const std::string_view at = step;
        const bool marked = at == "write" || at == "truncate" || at == "sync" || at == "unmark";
        const bool done = at == "remove";
        EXPECT_EQ(ReadFile(link), ReadFile(DefaultPath()));
        if (!killed) {
          EXPECT_EQ(!err, done) << err.message();
        }
        auto loaded = Load("", env_);
        if (!marked) {
          ASSERT_TRUE(loaded.ok()) << loaded.error().message();
          EXPECT_EQ((*loaded)->KelvrinWorkspace, done ? "ws-new" : "ws-old");
          if (!done) {
            EXPECT_EQ(ReadFile(DefaultPath()), old);
          }
          continue;
        }
        ASSERT_FALSE(loaded.ok());
        const std::string cmd = "cp " + kept + " " + path + " && rm " + kept;
        EXPECT_EQ(loaded.error().message(), "parsing config " + path + ": " + path +
                                                " is incomplete (a write of it was interrupted); its whole new "
                                                "content is in " + kept + ": put it back with: " + cmd);
        const std::string whole = ReadFile(kept);
        EXPECT_NE(whole.find("workspace_uuid = \"ws-new\""), std::string::npos) << whole;
        Error refused = c->SaveWorkspaceLogin("key-other", "ws-other");
        EXPECT_NE(refused.message().find("write " + path + ": " + path + " is incomplete"), std::string::npos)
            << refused.message();
        EXPECT_EQ(ReadFile(kept), whole);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(MustLoad()->KelvrinWorkspace, "ws-new");
        EXPECT_EQ(ReadFile(link), whole);
      }
    }
  }
}

// Where no lock file can be made (the folder of the configuration cannot be
// made, or takes no new files), no save can run either: the removal goes on
// and removes both trees. A save there fails at its lock, the file as it
// was (nothing is written in a folder that takes no new files). Run as
// another user, whom the folders' modes hold.
TEST_F(ConfigTest, RemovalGoesOnWhereNoLockFileCanBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    const char* root_owned;  // a folder under HOME that the user cannot write
    bool config_file;        // of the user, in that folder
  } cases[] = {
      {"~/.config not writable", ".config", false},
      {"~/.config missing, HOME not writable", "", false},
      {"the configuration folder takes no new files", ".config/kelvrin", false},
      {"a save where the folder takes no new files", ".config/kelvrin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
    for (const char* tree : {".local/share/kelvrin", ".cache/kelvrin"}) {
      fs::create_directories(home_ / tree / "sub");
      std::ofstream(home_ / tree / "sub" / "data") << "x";
    }
    for (const char* mine : {".local", ".local/share", ".local/share/kelvrin", ".local/share/kelvrin/sub",
                             ".local/share/kelvrin/sub/data", ".cache", ".cache/kelvrin", ".cache/kelvrin/sub",
                             ".cache/kelvrin/sub/data"}) {
      ASSERT_EQ(chown((home_ / mine).c_str(), kNobody, kNobody), 0) << mine;
    }
    if (*c.root_owned != '\0') {
      fs::create_directories(home_ / c.root_owned);
      ASSERT_EQ(chmod((home_ / c.root_owned).c_str(), 0755), 0);
    }
    if (c.config_file) {
      std::ofstream(DefaultPath()) << "workspace_uuid = \"ws-old\"\n";
      ASSERT_EQ(chown(DefaultPath().c_str(), kNobody, kNobody), 0);
    }
    base::Environment env = env_;
    env.Set("HOME", home_.string());
    env.Set("KELVRIN_NO_KEYRING", "1");
    const std::string said = kelvrin::testing::RunAsUser(kNobody, [&]() -> std::string {
      if (!c.config_file) return RemoveDefaultData(env).message();
      auto cfg = Load("", env);
      if (!cfg.ok()) return cfg.error().message();
      (*cfg)->AllowInsecureStorage = true;
      return (*cfg)->SaveWorkspaceLogin("key-new", "ws-new").message();
    });
    if (said.starts_with("skip: ")) GTEST_SKIP() << said;
    if (c.config_file) {
      EXPECT_EQ(said, "locking config: open " + trustedfs::testing::LockFilePath(DefaultPath().string()).value() +
                          ": the folder " + DefaultPath().parent_path().string() +
                          " (owned by root, mode 0755) cannot be written by this user; let this user write in it, "
                          "or keep the file in a folder this user can write");
      EXPECT_EQ(ReadFile(DefaultPath()), "workspace_uuid = \"ws-old\"\n");
      continue;
    }
    EXPECT_EQ(said, "");
    EXPECT_FALSE(fs::exists(home_ / ".local/share/kelvrin"));
    EXPECT_FALSE(fs::exists(home_ / ".cache/kelvrin"));
  }
}

// Standard error of this process into a pipe while it lives, read as it
// comes: a test waits for lines written there.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::cerr.flush();
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      char buf[512];
      for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(in);
    });
  }
  ~StderrCapture() {
    std::cerr.flush();
    dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader ends
    close(saved_);
    reader_.join();
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return countIn(needle);
  }
  bool WaitForCount(std::string_view needle, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kelvrin::testing::kWait, [&] { return countIn(needle) >= n; });
  }

 private:
  size_t countIn(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A removal of the default data and another save that start while a save is
// paused after its keyring write (holding the lock) wait their turn, each
// saying so once on standard error; the save that waited for the removal
// makes the folder again; afterwards the keyring and the file agree.
TEST_F(ConfigTest, RemovalAndSavesTakeTurnsWithASaveInProgress) {
  constexpr std::string_view kWaiting = "waiting for another kelvrin that is changing ";
  for (bool removal_first : {true, false}) {
    SCOPED_TRACE(removal_first ? "the removal waits first" : "the save waits first");
    keyring_ = std::make_shared<MemoryKeyring>();
    SetKeyring(keyring_);
    fs::remove_all(DefaultPath().parent_path());
    StderrCapture err;
    auto a = MustLoad();
    auto c = MustLoad();
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, resume = false;
    a->beforeFileWrite = [&] {
      std::unique_lock lock(mu);
      paused = true;
      cv.notify_all();
      cv.wait(lock, [&] { return resume; });
    };
    Error ea, eb, ec;
    std::thread ta([&] { ea = a->SaveWorkspaceLogin("key-A", "ws-A"); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kelvrin::testing::kWait, [&] { return paused; }));
    }
    EXPECT_EQ(keyring_->Lookup("api_key"), "key-A");  // the keyring is written, the file not yet
    std::thread tb, tc;
    std::function<void()> removal = [&] { tb = std::thread([&] { eb = RemoveDefaultData(env_); }); };
    std::function<void()> save = [&] { tc = std::thread([&] { ec = c->SaveWorkspaceLogin("key-C", "ws-C"); }); };
    (removal_first ? removal : save)();
    ASSERT_TRUE(err.WaitForCount(kWaiting, 1));
    (removal_first ? save : removal)();
    ASSERT_TRUE(err.WaitForCount(kWaiting, 2));
    {
      std::lock_guard lock(mu);
      resume = true;
      cv.notify_all();
    }
    ta.join();
    tb.join();
    tc.join();
    EXPECT_FALSE(ea) << ea.message();
    EXPECT_FALSE(eb) << eb.message();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(err.Count(kWaiting), 2u) << "once for each waiter";
    // Whichever of the two took its turn last decides; the keyring and the
    // file tell the same.
    const bool file = fs::exists(DefaultPath());
    EXPECT_EQ(keyring_->Lookup("api_key").has_value(), file);
    if (file) {
      EXPECT_EQ(keyring_->Lookup("api_key"), "key-C");
      EXPECT_EQ(MustLoad()->KelvrinWorkspace, "ws-C");
    }
    EXPECT_FALSE(fs::exists(trustedfs::testing::LockFilePath(DefaultPath().string()).value()));
  }
}

}  // namespace
}  // namespace kelvrin::config
