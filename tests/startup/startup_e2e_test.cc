// What kelvrin loads at start. libcurl, libsecret (with GLib), libcrypto and
// SQLite are loaded when a command first needs them and toml++ is compiled
// in, so that a command like `version` starts without loading them; the
// speed is measured in bench/startup, this only keeps them off the start-up
// path and checks that a library that cannot be loaded is a clear error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kelvrin {
namespace {

using testing::ProgramPath;
using testing::Sandbox;

const std::vector<std::string> kLoadedOnDemand = {
    "libcurl", "libsecret", "libglib", "libgio", "libcrypto", "libssl", "libgnutls",
    "libtomlplusplus", "libsqlite3"};

TEST(Startup, HeavyLibrariesAreNotLinked) {
  Sandbox sb;
  // The dynamic loader lists what it would load, then stops.
  auto r = sb.Run(ProgramPath("kelvrin"), {"version"}, {.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.Describe();
  for (const std::string& lib : kLoadedOnDemand) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " is linked:\n" << r.out;
  }
}

TEST(Startup, VersionLoadsNothingOnDemand) {
  Sandbox sb;
  // LD_DEBUG=files reports every object the loader maps, dlopen'd ones too.
  auto r = sb.Run(ProgramPath("kelvrin"), {"version"}, {.env = {{"LD_DEBUG", "files"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.rfind("kelvrin ", 0), 0u) << r.Describe();
  ASSERT_NE(r.err.find("file="), std::string::npos) << r.Describe();
  for (const std::string& lib : kLoadedOnDemand) {
    EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded:\n" << r.err;
  }
}

TEST(Startup, RequestWithoutLibcurlIsAClearError) {
  Sandbox sb;
  // A "libcurl.so.4" that is no library, found first through LD_LIBRARY_PATH.
  const std::string lib_dir = sb.root() + "/lib";
  ASSERT_EQ(mkdir(lib_dir.c_str(), 0700), 0);
  std::ofstream(lib_dir + "/libcurl.so.4") << "not a library\n";
  auto r = sb.Run(ProgramPath("kelvrin"),
                  {"rewards", "welcome-bonus", "--user-id", "A", "--no-cache", "--data-source", "live"},
                  {.env = {{"LD_LIBRARY_PATH", lib_dir},
                           {"KELVRIN_APP_TOKEN", "app-token-abcd1234"},
                           {"KELVRIN_BASE_URL_OVERRIDE", "http://127.0.0.1:9"}}});
  EXPECT_EQ(r.signal, 0) << r.Describe();
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.err.find("Error: loading libcurl: " + lib_dir + "/libcurl.so.4: "), std::string::npos)
      << r.Describe();
}

TEST(Startup, StoreWithoutSqliteIsAClearError) {
  Sandbox sb;
  const std::string lib_dir = sb.root() + "/lib";
  ASSERT_EQ(mkdir(lib_dir.c_str(), 0700), 0);
  std::ofstream(lib_dir + "/libsqlite3.so.0") << "not a library\n";
  auto r = sb.Run(ProgramPath("kelvrin"), {"sync"},
                  {.env = {{"LD_LIBRARY_PATH", lib_dir},
                           {"KELVRIN_APP_TOKEN", "app-token-abcd1234"},
                           {"KELVRIN_BASE_URL_OVERRIDE", "http://127.0.0.1:9"}}});
  EXPECT_EQ(r.signal, 0) << r.Describe();
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.err.find("loading SQLite: " + lib_dir + "/libsqlite3.so.0: "), std::string::npos)
      << r.Describe();
}

// Every command that needs libcrypto without a transfer reaches it through
// the one loader, and says so when it cannot be loaded.
TEST(Startup, SigningWithoutLibcryptoIsAClearError) {
  Sandbox sb;
  const std::string lib_dir = sb.root() + "/lib";
  ASSERT_EQ(mkdir(lib_dir.c_str(), 0700), 0);
  std::ofstream(lib_dir + "/libcrypto.so.3") << "not a library\n";
  const std::string url = "http://callback.invalid/cb?uid=1";
  const std::vector<std::vector<std::string>> commands = {
      {"callbacks", "sign-example", "--fixture", "--url", url},
      {"callbacks", "verify-hash", "--fixture", "--url", url, "--hash", std::string(40, '0')},
  };
  for (const auto& args : commands) {
    auto r = sb.Run(ProgramPath("kelvrin"), args, {.env = {{"LD_LIBRARY_PATH", lib_dir}}});
    EXPECT_EQ(r.signal, 0) << r.Describe();
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_NE(r.err.find("loading libcrypto: " + lib_dir + "/libcrypto.so.3: "), std::string::npos)
        << r.Describe();
  }
}

// The names beside a file (its lock, its temporary files) carry a hash of
// the file's name only where they must be cut, which needs libcrypto: a save
// of a file with a short name never loads it, and a save of a file whose
// name is too long says it cannot go on and leaves nothing behind.
TEST(Startup, SavingALongNameWithoutLibcryptoIsAClearError) {
  Sandbox sb;
  const std::string lib_dir = sb.root() + "/lib";
  const std::string dir = sb.root() + "/configs";
  ASSERT_EQ(mkdir(lib_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(lib_dir + "/libcrypto.so.3") << "not a library\n";
  auto save = [&](const std::string& config) {
    return sb.Run(ProgramPath("kelvrin"),
                  {"--config", config, "setup", "credentials", "--store", "--insecure-storage", "--no-verify",
                   "--with-key", "--workspace-id", "WS-1"},
                  {.stdin_text = "kvrwk_0123456789abcdef\n", .env = {{"LD_LIBRARY_PATH", lib_dir}}});
  };
  const std::string short_name = dir + "/short.toml";
  auto saved = save(short_name);
  EXPECT_EQ(saved.exit_code, 0) << saved.Describe();
  EXPECT_TRUE(std::filesystem::exists(short_name));
  std::filesystem::remove(short_name);

  const std::string long_name = dir + "/" + std::string(250, 'k') + ".toml";
  auto refused = save(long_name);
  EXPECT_EQ(refused.signal, 0) << refused.Describe();
  EXPECT_NE(refused.exit_code, 0) << refused.Describe();
  EXPECT_NE(refused.err.find("shortening a name beside it: loading libcrypto: " + lib_dir + "/libcrypto.so.3: "),
            std::string::npos)
      << refused.Describe();
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a save that could not name its side files left one";
}

}  // namespace
}  // namespace kelvrin
