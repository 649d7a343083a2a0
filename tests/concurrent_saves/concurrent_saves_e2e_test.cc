// Saves of the configuration and of the profiles started at the same time,
// run as a user would: the built program, several copies at once. Each save
// replaces the whole file and the last rename wins; none of them may fail
// because another one removed the temporary file it was still writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::Process;
using testing::ProgramPath;
using testing::RunOptions;
using testing::Sandbox;

const std::string kKey = "kvrwk_0123456789abcdef";

TEST(ConcurrentSaves, TwoConfigurationAndTwoProfileSavesAtOnceAllSucceed) {
  Sandbox sb;
  const std::string kelvrin = ProgramPath("kelvrin");
  constexpr int kRounds = 50;
  int failures = 0;
  for (int round = 0; round < kRounds && failures < 5; ++round) {
    struct Started {
      std::string what;
      Process p;
    };
    std::vector<Started> started;
    for (int i = 0; i < 2; ++i) {
      std::string ws = "WS-" + std::to_string(round) + "-" + std::to_string(i);
      started.push_back({"config save " + ws,
                         sb.Start(kelvrin,
                                  {"setup", "credentials", "--store", "--insecure-storage", "--no-verify",
                                   "--with-key", "--workspace-id", ws},
                                  RunOptions{.stdin_text = kKey + "\n"})});
      // Built in steps: GCC 12 warns falsely on "literal" + std::to_string().
      std::string name = "p";
      name += std::to_string(round);
      name += '-';
      name += std::to_string(i);
      started.push_back({"profile save " + name,
                         sb.Start(kelvrin, {"profile", "save", name, "--timeout", "2m"})});
    }
    for (Started& s : started) {
      auto r = s.p.Wait();
      if (r.exit_code != 0) {
        ++failures;
        ADD_FAILURE() << "round " << round << ": " << s.what << "\n" << r.Describe();
      }
    }
  }
  EXPECT_EQ(failures, 0);

  // The files read back, and no save left its temporary file behind.
  std::string config = testing::ReadFile(sb.home() + "/.config/kelvrin/config.toml");
  EXPECT_NE(config.find("workspace_uuid = \"WS-"), std::string::npos) << config;
  auto list = sb.Run(kelvrin, {"profile", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.Describe();
  EXPECT_FALSE(nlohmann::json::parse(list.out).empty());
  for (const std::string& dir : {sb.home() + "/.config/kelvrin", sb.home() + "/.kelvrin"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kelvrin
