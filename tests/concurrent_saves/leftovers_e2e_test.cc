// What killed writes leave behind: every write of a file through a temporary
// file (the configuration, the profiles, a --deliver file, an entry of the
// HTTP cache) removes the temporary files such writes left in its folder.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::RunOptions;
using testing::Sandbox;

const std::string kKey = "kvrwk_0123456789abcdef";

// Plants `path` holding a secret, last written `ago_seconds` ago.
void Plant(const std::string& path, int ago_seconds) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(testing::WriteFile(path, "api_key = \"" + kKey + "\"\n"));
  struct timeval when[2];
  gettimeofday(&when[0], nullptr);
  when[0].tv_sec -= ago_seconds;
  when[1] = when[0];
  ASSERT_EQ(utimes(path.c_str(), when), 0) << path;
}

TEST(Leftovers, EveryAtomicWriteSweepsWhatKilledWritesLeftInItsFolder) {
  FakeService svc;
  svc.Script("GET", "/v2/client/offers", FakeResponse::Json(200, R"([{"id":"o1"}])"));
  Sandbox sb;
  const std::string config = sb.home() + "/.config/kelvrin";
  const std::string profiles = sb.home() + "/.kelvrin";
  const std::string cache = sb.home() + "/.cache/kelvrin/http";
  const std::string out = sb.work_dir() + "/out";
  struct Writer {
    const char* what;
    std::vector<std::string> args;
    std::string stdin_text;
    // Planted an hour before the write; `removed` tells whether it goes.
    std::vector<std::pair<std::string, bool>> leftovers;
  } writers[] = {
      {"configuration save",
       {"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key", "--workspace-id",
        "WS-1"},
       kKey + "\n",
       {{config + "/.config.toml.tmp-q7Zk2P", true},
        {config + "/.config.toml.tmp-notours", false},
        {config + "/notes.txt", false}}},
      {"profile save",
       {"profile", "save", "nightly", "--timeout", "2m"},
       "",
       {{profiles + "/.profiles.json.tmp-Ab3xY9", true}, {profiles + "/.profiles.json.backup", false}}},
      {"--deliver file:",
       {"version", "--deliver", "file:" + out + "/version.txt"},
       "",
       // In a folder of the user's, only the delivered file's own leftovers go.
       {{out + "/.version.txt.tmp-K1lled", true}, {out + "/.other.txt.tmp-Others", false}}},
      {"HTTP cache entry",
       {"offers", "list", "--user-id", "U"},
       "",
       // The cache's own folder: every entry's leftovers go.
       {{cache + "/.0123456789abcdef.json.tmp-Body01", true}, {cache + "/0123456789abcdef.json", false}}},
  };
  for (const Writer& w : writers) {
    for (const auto& [path, removed] : w.leftovers) Plant(path, 3600);
    RunOptions o;
    if (!w.stdin_text.empty()) o.stdin_text = w.stdin_text;
    testing::AddServiceEnv(o, svc.base_url(), {.app_token = "app-token-abcd1234"});
    auto r = testing::RunKelvrin(sb, w.args, o);
    ASSERT_EQ(r.exit_code, 0) << w.what << "\n" << r.Describe();
    for (const auto& [path, removed] : w.leftovers) {
      EXPECT_EQ(testing::FileExists(path), !removed) << w.what << ": " << path;
    }
  }
  ASSERT_EQ(svc.Requests().size(), 1u);  // the cache entry was written
}

}  // namespace
}  // namespace kelvrin
