/*
 * Tests the credential helpers through small tables: masking, the workspace key prefix, and the
 * plain and secret line readers fed through pipes. Two broader tests follow. One drives the whole
 * `setup credentials --store` command in process by swapping the shared credentialIO hooks for
 * stubs. The other loads configs from temporary HOME directories to check the order in which
 * nativeCredentialSource picks a source.
 */
#include "internal/setup/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/root.h"
#include "internal/config/config.h"
#include "internal/setup/auth.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::setup {

namespace {

TEST(Credentials, MaskTable) {
  struct Case {
    std::string in, out;
  };
  // Input is trimmed before it is measured. "  abc  " counts as 3 characters and gives "***".
  // Eight characters or fewer become that many asterisks. From 9 characters up, the first 6 and
  // last 4 stay around an ellipsis, so "\tkvrwk_0123456789\n" trims to 16 characters and gives
  // "kvrwk_…6789".
  Case cases[] = {
      {"", ""},
      {"abc", "***"},
      {"  abc  ", "***"},
      {"12345678", "********"},
      {"123456789", "123456\u20266789"},
      {"0123456789", "012345\u20266789"},
      {"kvrwk_secretvalue", "kvrwk_\u2026alue"},
      {"\tkvrwk_0123456789\n", "kvrwk_\u20266789"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCredential(c.in), c.out) << c.in;
}

TEST(Credentials, WorkspaceKeyPrefix) {
  // The prefix is six characters ending in an underscore, the same shape as the "kvrwk_" keys in
  // the masking cases.
  EXPECT_EQ(cmdcore::kWorkspaceKeyPrefix.size(), 6u);
  EXPECT_EQ(cmdcore::kWorkspaceKeyPrefix.back(), '_');
}

// Each read takes one line and leaves the rest of the input for the next.
TEST(Credentials, ReadPlainLineTable) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // then an error
  };
  // Trailing carriage returns are stripped, so "\r\r\n" yields an empty line. A final line with no
  // newline is still returned, and empty input yields no lines at all.
  Case cases[] = {
      {"abc\n", {"abc"}},
      {"y\nWS-1\n", {"y", "WS-1"}},
      {"crlf\r\n\r\r\nlast", {"crlf", "", "last"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end lets the reader see end of file after the buffered input.
    close(fds[1]);
    for (const auto& want : c.lines) {
      auto got = readPlainLine(fds[0]);
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, want);
    }
    // One read past the expected lines must fail, which shows that end of file is an error rather
    // than an empty string.
    EXPECT_FALSE(readPlainLine(fds[0]).ok()) << c.input;
    close(fds[0]);
  }
}

// Off a terminal the secret read is a plain read.
TEST(Credentials, ReadSecretLineWithoutTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pipe is not a terminal, so the 8 bytes of "kvrwk_x\n" are read as a plain line with the
  // newline dropped.
  ASSERT_EQ(write(fds[1], "kvrwk_x\n", 8), 8);
  close(fds[1]);
  auto got = readSecretLine(fds[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "kvrwk_x");
  close(fds[0]);
}

}  // namespace
}  // namespace kelvrin::setup

namespace kelvrin::setup {

namespace {

// The interactive flow in process, with the terminal, the two line readers
// and the opener replaced: the opener gets the dashboard origin and the
// desktop's own opener never runs.
TEST(Credentials, InteractiveFlowWithInjectedWorld) {
  testing::TempDir home;
  std::vector<std::string> opened;
  std::vector<std::string> plain = {"WS-7"};
  int secretReads = 0;
  // credentialWorld() returns a reference to shared hooks, and this test overwrites them in place.
  credentialIO& io = credentialWorld();
  io.isTerminal = [] { return true; };
  // The plain reader hands out "WS-7" once and then reports EOF.
  io.plainLine = [&](int) -> Result<std::string> {
    if (plain.empty()) return Error("EOF");
    std::string s = plain.front();
    plain.erase(plain.begin());
    return s;
  };
  io.secretLine = [&](int) -> Result<std::string> {
    secretReads++;
    // The spaces around the key exercise trimming. The expected output masks the key as
    // "kvrwk_…1234".
    return std::string(" kvrwk_injected_1234 ");
  };
  io.openURL = [&](std::string_view url, const base::Environment&) {
    opened.emplace_back(url);
    return true;
  };

  cmdcore::rootFlags flags;
  // With the keyring switched off and HOME pointed at a temporary directory, the stored key lands
  // in the config.toml read back at the end.
  flags.env = base::Environment{{"HOME", home.path()}, {"KELVRIN_NO_KEYRING", "1"}};
  auto root = cli::newRootCmd(flags);
  command::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  Error e = root->Execute({"setup", "credentials", "--store", "--insecure-storage", "--no-verify"});
  // The reset comes before any ASSERT, because a failing ASSERT returns early and would leave the
  // stubs installed for later tests.
  resetCredentialWorld();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://dashboard.kelvrin.com"}));
  EXPECT_EQ(secretReads, 1);
  const std::string& o = out.str();
  EXPECT_NE(o.find("Opened the dashboard in your browser (use --no-browser to skip).\n\nWorkspace ID: "
                   "Workspace API Key (kvrwk_\u2026, input hidden): \nCredentials stored for workspace WS-7 (key "
                   "kvrwk_\u20261234).\n"),
            std::string::npos)
      << o;
  // The raw key must be absent from stdout, yet present in the config file.
  EXPECT_EQ(o.find("kvrwk_injected_1234"), std::string::npos);
  EXPECT_NE(testing::ReadFile(home.path() + "/.config/kelvrin/config.toml").find("kvrwk_injected_1234"),
            std::string::npos);
}

// `auth status` reads the credential order of the configuration: a client
// credential (the variable, else the stored one), else a management or s2s
// variable; a stored management or s2s credential is not its business.
TEST(Credentials, AuthStatusSourceFollowsTheOneOrder) {
  // Each case writes its own config.toml under a fresh HOME and may add variables. found and
  // source are the expected result of nativeCredentialSource.
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<std::string, std::string>> env;
    bool found;
    const char* source;
  } cases[] = {
      {"nothing", "", {}, false, ""},
      {"a stored App Token before another tier's variable", "app_token = \"app\"\n",
       {{"KELVRIN_API_KEY", "env-key"}}, true, "config"},
      {"the App Token variable over the stored one", "app_token = \"app\"\n", {{"KELVRIN_APP_TOKEN", "env"}}, true,
       "env:KELVRIN_APP_TOKEN"},
      {"a legacy header", "auth_header = \"legacy\"\n", {}, true, "config"},
      {"the s2s variable alone", "", {{"KELVRIN_S2S_TOKEN", "s"}}, true, "env:KELVRIN_S2S_TOKEN"},
      {"the management variable before the s2s one", "", {{"KELVRIN_S2S_TOKEN", "s"}, {"KELVRIN_API_KEY", "k"}},
       true, "env:KELVRIN_API_KEY"},
      {"a stored key of another tier", "api_key = \"k\"\ns2s_token = \"s\"\n", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    base::Environment env{{"HOME", home.path()}, {"KELVRIN_NO_KEYRING", "1"}};
    // Case variables are layered over the base environment, which keeps the keyring disabled.
    for (const auto& [name, value] : c.env) env.Set(name, value);
    testing::WriteFile(home.path() + "/.config/kelvrin/config.toml", c.file);
    auto cfg = config::Load("", env);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto [found, source] = nativeCredentialSource(**cfg);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(source, c.source);
  }
}

}  // namespace
}  // namespace kelvrin::setup
