// The integration toolkit's guidance and generator commands, run as a user
// would: fixed leaves, offerwall links and embeds, validation failures and
// their exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::ProgramPath;
using testing::Sandbox;

// One command line run through the program, with the whole result it must give: exit status,
// standard output and standard error, each compared in full.
struct Case {
  std::vector<std::string> args;
  // In the table below, 0 is success, 2 is a bad or missing argument, and 1 is a generation the
  // program refuses (streak callback-template given a URL).
  int exit_code;
  std::string out;  // exact
  std::string err;  // exact
};

TEST(GeneratorsE2E, CommandLines) {
  const std::string overview =
      "Kelvrin sends GET callbacks for reward, offer, survey, ban, and promotion events; use TX for dedupe and "
      "verify hash with the App Secret.\n";
  // Every row runs alone. The generated URLs list their parameters sorted by key and encode a
  // space as "+" ("user 1" gives uid=user+1). The iframe HTML writes & as &amp;. The leaderboard
  // row shows --json putting a machine-readable error on standard output while the text error
  // still goes to standard error.
  const Case cases[] = {
      {{"iframe", "params-list"}, 0,
       "Mandatory: uid, token. Cosmetic: currency, custom_logo_url, colors, theme. Other: hash, display_mode, os, "
       "sdk, in_app, username, offer-id, maid, maid_type, and custom key=value parameters.\n",
       ""},
      {{"iframe", "params-list", "--json", "--select", "mandatory"}, 0,
       "{\n  \"mandatory\": [\n    \"uid\",\n    \"token\"\n  ]\n}\n", ""},
      {{"streak", "checklist", "--quiet", "extra"}, 0,
       "Streak requires iframe/SDK offerwall plus general reward callbacks; configure it in Dashboard \u2192 Apps "
       "\u2192 Promotions \u2192 Streak.\n",
       ""},
      {{"streak", "dashboard-guide", "--json", "--quiet"}, 0, "", ""},
      {{"iframe", "generate-url", "--uid", "user 1", "--token", "tok", "--theme", "DARK", "--offer-id", "42",
        "--display-mode", "surveys"},
       0, "https://offerwall.kelvrin.com/?display_mode=surveys&offer-id=42&theme=DARK&token=tok&uid=user+1\n", ""},
      {{"iframe", "generate-html", "--uid", "u", "--token", "t", "--width", "100%"}, 0,
       "<iframe src=\"https://offerwall.kelvrin.com/?token=t&amp;uid=u\" width=\"100%\"></iframe>\n", ""},
      {{"iframe", "generate-url", "--uid", "a&b", "--token", "t"}, 2, "",
       "Error: --uid must not contain any of: % $ * & #\n"},
      {{"iframe", "generate-url", "--param", "oops"}, 2, "", "Error: --param values must be key=value\n"},
      {{"iframe", "runtime-messages"}, 2, "",
       "Error: provide at least one of --theme, --custom-logo-url, --hide-reward-value, --currency-symbol\n"},
      {{"iframe", "validate-params", "--navigation-color", "red"}, 0,
       "navigation-color must be a hex color or linear-gradient(...)\n", ""},
      {{"webview", "snippet", "--platform", "windows"}, 2, "",
       "Error: --platform must be one of: android, ios, flutter, generic\n"},
      {{"widgets", "init-snippet", "--uid", "u1", "--token", "t1", "--username", "Ann"}, 0,
       "await window.kelvrinSDK.init(\"t1\", \"u1\", { username: \"Ann\" });\n", ""},
      {{"widgets", "show-snippet", "--rows", "x"}, 2, "",
       "Error: invalid argument \"x\" for \"--rows\" flag: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {{"streak", "callback-template"}, 2, "", "Error: --url is required\n"},
      {{"streak", "callback-template", "--url", "nope"}, 1, "",
       "Error: HUMAN_ACTION_REQUIRED: promotion callback macros and reward semantics are not verified for V1; no "
       "callback template or hash is generated\n"},
      {{"leaderboard", "--json"}, 2, "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"snippet\","
       "\"username-url\",\"widget-init\"]}\n",
       "Error: subcommand required for \"kelvrin leaderboard\"\n"},
  };
  // One Sandbox is made for the whole table, and every row's run goes through it.
  Sandbox sb;
  for (const Case& c : cases) {
    auto r = sb.Run(ProgramPath("kelvrin"), c.args);
    std::string label;
    // Joins the arguments with spaces (for example "iframe params-list "), so each failed
    // expectation names the command line it came from.
    for (const auto& a : c.args) label += a + " ";
    // The status check also prints r.Describe(), so a wrong exit shows more of the run than the
    // two output checks do.
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.Describe();
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Parses the --json and --agent outputs as JSON instead of matching their text, so escaping and
// key order do not matter here.
TEST(GeneratorsE2E, JSONOutputReadsBack) {
  Sandbox sb;
  auto r = sb.Run(ProgramPath("kelvrin"), {"iframe", "generate-url", "--uid", "u", "--token", "t", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The separators are escaped inside the JSON text; a reader gets the URL back.
  EXPECT_NE(r.out.find("\\u0026"), std::string::npos);
  // parse throws on text that is not JSON, which fails the test before any field is checked.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["url"], "https://offerwall.kelvrin.com/?token=t&uid=u");
  // In generate-url's JSON, "text" holds the same URL as "url".
  EXPECT_EQ(doc["text"], doc["url"]);

  r = sb.Run(ProgramPath("kelvrin"), {"iframe", "validate-params", "--theme", "blue", "--agent"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();  // problems are reported, never a failure
  // A bad value such as theme "blue" makes the report say valid false and list one problem, while
  // the exit status stays 0.
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["valid"], false);
  EXPECT_EQ(report["problems"], nlohmann::json({"theme must be one of LIGHT, DARK"}));

  r = sb.Run(ProgramPath("kelvrin"), {"webview", "checklist", "--agent"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto checklist = nlohmann::json::parse(r.out);
  // Exactly four items are expected; index 3 is the last, the back-button step.
  EXPECT_EQ(checklist["items"].size(), 4u);
  EXPECT_EQ(checklist["items"][3], "Switch to a back button outside offerwall.kelvrin.com");
}

}  // namespace
}  // namespace kelvrin
