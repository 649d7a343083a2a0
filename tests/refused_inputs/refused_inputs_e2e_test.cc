// Input that the programs cannot carry out as given, run as a user would:
// each is refused with a message that says what is wrong and the status of
// its kind, instead of being cut, replaced or blamed on something else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using nlohmann::json;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::WriteFile;
using strings::Contains;

class RefusedInputs : public ::testing::Test {
 protected:
  RunResult Kelvrin(const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.env.emplace("KELVRIN_APP_TOKEN", "app-token-abcd1234");
    return sb_.Run(ProgramPath("kelvrin"), args, opts);
  }
  Sandbox sb_;
};

// The base URL is the user's own input: a line break in it is a usage
// error, not a failure to reach the service.
TEST_F(RefusedInputs, BaseURLWithControlCharactersIsAUsageError) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://127.0.0.1:9/\r\nX-Evil: 1", R"("http://127.0.0.1:9/\r\nX-Evil: 1")"},
      {"http://127.0.0.1:9/v1\nx", R"("http://127.0.0.1:9/v1\nx")"},
      {"http://127.0.0.1:9/a\tb", R"("http://127.0.0.1:9/a\tb")"},
  };
  for (const Case& c : cases) {
    RunResult r = Kelvrin({"rewards", "level-info", "--user-id", "U", "--base-url", c.url});
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_EQ(r.err, "Error: invalid --base-url " + c.shown +
                         ": it holds a control character (a line break or tab, say)\n");
  }
}

// Profile names are kept in a JSON file, which holds UTF-8 text only.
TEST_F(RefusedInputs, ProfileNameThatIsNotUTF8IsRefused) {
  RunResult r = Kelvrin({"profile", "save", "caf\xe9", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Error: profile name \"caf\\xe9\" is not valid UTF-8\n");
  EXPECT_FALSE(testing::FileExists(sb_.home() + "/.kelvrin/profiles.json"));
  // A UTF-8 name is kept byte for byte.
  ASSERT_EQ(Kelvrin({"profile", "save", "caf\xc3\xa9", "--json"}).exit_code, 0);
  r = Kelvrin({"profile", "show", "caf\xc3\xa9"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["name"], "caf\xc3\xa9");
}

// A key of the configuration file that cannot be written back blocks every
// save; the message names it, so that the user can mend the file.
TEST_F(RefusedInputs, ConfigurationKeyThatCannotBeWrittenBackIsNamed) {
  const std::string path = sb_.config_home() + "/kelvrin/config.toml";
  ASSERT_TRUE(WriteFile(path, "[headers]\n\"X-It's\" = \"v\"\n"));
  RunResult r = Kelvrin({"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key",
                         "--workspace-id", "WS-1"},
                        {.stdin_text = "kvrwk_0123456789abcdef\n"});
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "the key \"headers\".\"X-It's\" in " + path +
                                  " cannot be written back (it holds a quote, tab or line break); rename or remove it"))
      << r.err;
  EXPECT_EQ(ReadFile(path), "[headers]\n\"X-It's\" = \"v\"\n");
}

// A mirrored tool's text reaches the command as a C string, which would end
// at a NUL: the call is refused instead of running with a shorter value.
TEST_F(RefusedInputs, MirroredToolRefusesTextHoldingNul) {
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params",
                {{"name", "iframe_generate_url"},
                 {"arguments", {{"uid", std::string("a\0b", 3)}, {"token", "tok"}}}}}};
  RunResult r = sb_.Run(ProgramPath("kelvrin-mcp"), {}, {.stdin_text = call.dump() + "\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  json resp = json::parse(r.out);
  EXPECT_EQ(resp["result"]["isError"], true) << r.out;
  EXPECT_EQ(resp["result"]["content"][0]["text"],
            "parameter \"uid\" holds a NUL character (\\u0000), which a command-line argument cannot carry; remove it");
}

// On a disk with no room left the local database cannot be opened, and the
// message says so instead of suggesting a sync. The disk is a small tmpfs in
// a mount namespace of the test's own (unshare), filled to the last byte.
TEST_F(RefusedInputs, FullDiskIsNamedAndNoSyncIsSuggested) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  RunResult probe = sb_.Run("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k none /mnt"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.Describe();

  // A database with records, made where there is room.
  const std::string seed = sb_.root() + "/seed.db";
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), seed);
    ASSERT_TRUE(st.ok()) << st.error().message();
    for (int i = 0; i < 200; ++i) {
      std::string id = "o";
      id += std::to_string(i);
      ASSERT_FALSE((*st)->Upsert("offers", id, R"({"id":")" + id + R"(","name":"spring offer"})"));
    }
    ASSERT_FALSE((*st)->Close());
  }
  const std::string data = sb_.data_home();
  const std::string out = sb_.root() + "/out";
  const std::string kelvrin = ProgramPath("kelvrin");
  const std::string script =
      "set -u\n"
      "mkdir -p '" + data + "' '" + out + "'\n"
      "mount -t tmpfs -o size=4m none '" + data + "' || exit 99\n"
      "mkdir -p '" + data + "/kelvrin'\n"
      "cp '" + seed + "' '" + data + "/kelvrin/data.db' || exit 98\n"
      "dd if=/dev/zero of='" + data + "/fill' bs=4096 2>/dev/null\n"
      "'" + kelvrin + "' search spring --data-source local > '" + out + "/search.out' 2> '" + out + "/search.err'\n"
      "echo $? > '" + out + "/search.rc'\n"
      "'" + kelvrin + "' sync > '" + out + "/sync.out' 2> '" + out + "/sync.err'\n"
      "echo $? > '" + out + "/sync.rc'\n";
  RunResult r = sb_.Run("/usr/bin/unshare", {"-rm", "sh", "-c", script},
                        {.env = {{"KELVRIN_APP_TOKEN", "app-token-abcd1234"},
                                 {"KELVRIN_BASE_URL_OVERRIDE", "http://127.0.0.1:9"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  for (const char* cmd : {"search", "sync"}) {
    std::string err = ReadFile(out + "/" + cmd + ".err");
    EXPECT_NE(ReadFile(out + "/" + cmd + ".rc"), "0\n") << cmd << ": " << err;
    EXPECT_TRUE(Contains(err, "disk is full")) << cmd << ": " << err;
    EXPECT_FALSE(Contains(err, "Run 'kelvrin sync' first")) << cmd << ": " << err;
  }
}

}  // namespace
}  // namespace kelvrin
