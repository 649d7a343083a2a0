/*
 * Drives the webview, widgets, leaderboard and streak groups end to end through RunToolkit,
 * comparing exit status, printed output and error message for each argument list. Other tests
 * inspect the command trees directly: child names and order, help texts, the read-only annotation
 * on every group and leaf, and the exact size and key phrases of each WebView sample. The expected
 * outputs fix the output contract: plain output is the text value plus a newline, --json with
 * --select prints only the chosen keys in sorted order, and usage errors exit with status 2.
 */
#include "internal/toolkit/snippets.h"

#include <gtest/gtest.h>

#include "internal/toolkit/streak.h"
#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;

// Handed to RunToolkit as a builder over root flags; the streak group is included so its commands
// can be run here as well.
std::vector<std::unique_ptr<command::Command>> groups(cmdcore::rootFlags& flags) {
  std::vector<std::unique_ptr<command::Command>> v;
  v.push_back(newNovelWebviewCmd(flags));
  v.push_back(newNovelWidgetsCmd(flags));
  v.push_back(newNovelLeaderboardCmd(flags));
  v.push_back(newNovelStreakCmd(flags));
  return v;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string message;
};

// Joins the arguments into a label, so a failing expectation names the command line that produced
// it.
void check(const Case& c) {
  auto r = RunToolkit(groups, c.args);
  std::string label;
  for (const auto& a : c.args) label += a + " ";
  EXPECT_EQ(r.status, c.status) << label;
  EXPECT_EQ(r.out, c.out) << label;
  EXPECT_EQ(r.message, c.message) << label;
}

// Collects child names in order while asserting each child carries the read-only annotation; at()
// throws if the annotation is missing, which fails the test.
std::vector<std::string> childNames(const command::Command& g) {
  std::vector<std::string> names;
  for (const auto& c : g.children()) {
    names.push_back(c->Name());
    EXPECT_EQ(c->annotations.at("mcp:read-only"), "true") << g.Name() << " " << c->Name();
  }
  return names;
}

TEST(Snippets, Groups) {
  cmdcore::rootFlags flags;
  auto webview = newNovelWebviewCmd(flags);
  auto widgets = newNovelWidgetsCmd(flags);
  auto leaderboard = newNovelLeaderboardCmd(flags);
  auto streak = newNovelStreakCmd(flags);
  using N = std::vector<std::string>;
  EXPECT_EQ(childNames(*webview), (N{"generate-url", "checklist", "snippet"}));
  EXPECT_EQ(childNames(*widgets),
            (N{"install-snippet", "init-snippet", "show-snippet", "grid-snippet", "options-list", "events-list"}));
  EXPECT_EQ(childNames(*leaderboard), (N{"snippet", "username-url", "widget-init"}));
  EXPECT_EQ(childNames(*streak), (N{"checklist", "callback-template", "dashboard-guide"}));
  EXPECT_EQ(webview->short_help, "Mobile WebView guidance for opening the Kelvrin web offerwall");
  EXPECT_EQ(widgets->short_help, "widgets subcommands: show-snippet");
  EXPECT_EQ(leaderboard->short_help, "Leaderboard widget snippets and username integration");
  EXPECT_EQ(streak->short_help, "streak subcommands: callback-template");
  // Each group must be runnable itself, not only through its children.
  for (auto* g : {webview.get(), widgets.get(), leaderboard.get(), streak.get()}) {
    EXPECT_EQ(g->annotations["mcp:read-only"], "true");
    EXPECT_TRUE(g->Runnable());
  }
  // The factories' name and description parameters must reach short_help, checked on a renamed URL
  // leaf and a renamed init leaf.
  EXPECT_EQ(webview->children()[0]->short_help, "Generate a WebView offerwall URL");
  EXPECT_EQ(leaderboard->children()[2]->short_help, "Generate widget SDK init code with username");
}

TEST(Snippets, WebviewSamples) {
  // Exact byte sizes, so any edit to a sample, the origin, the host or the docs link must update
  // these numbers.
  const std::map<std::string, size_t> sizes = {{"android", 698}, {"ios", 667}, {"flutter", 716}, {"generic", 322}};
  ASSERT_EQ(webviewSnippets().size(), sizes.size());
  for (const auto& [platform, sample] : webviewSnippets()) {
    EXPECT_EQ(sample.size(), sizes.at(platform)) << platform;
    // Every sample must open with this comment text and mention the offerwall host, the S2S rule
    // and the user-id rule.
    EXPECT_EQ(sample.substr(0, 18), "// Kelvrin offerwa") << platform;
    EXPECT_NE(sample.find("offerwall.kelvrin.com"), std::string::npos) << platform;
    EXPECT_NE(sample.find("credited only through the S2S callback"), std::string::npos) << platform;
    EXPECT_NE(sample.find("255 characters, none of % $ * & #"), std::string::npos) << platform;
    // The generic sample has its own closing line without the set-url command, so only the other
    // three are checked for it.
    if (platform != "generic") {
      EXPECT_NE(sample.find("kelvrin callbacks set-url --url <YOUR_ENDPOINT>"), std::string::npos) << platform;
    }
  }
}

TEST(Snippets, WebviewSnippet) {
  const auto& samples = webviewSnippets();
  const Case cases[] = {
      {{"webview", "snippet"}, 0, samples.at("generic") + "\n", ""},
      {{"webview", "snippet", "--platform", ""}, 0, samples.at("generic") + "\n", ""},
      {{"webview", "snippet", "--platform", " IOS "}, 0, samples.at("ios") + "\n", ""},
      {{"webview", "snippet", "--platform", "windows"}, 2, "",
       "--platform must be one of: android, ios, flutter, generic"},
      {{"webview", "snippet", "--platform", "   "}, 2, "", "--platform must be one of: android, ios, flutter, generic"},
      {{"webview", "snippet", "--platform", "Android", "--json", "--select", "platform,url,uid_rule"}, 0,
       "{\n  \"platform\": \"android\",\n  \"uid_rule\": \"USER_ID is the publisher's own id for the end user: at "
       "most 255 characters, none of % $ * \\u0026 #; pass the same id in every Kelvrin call and expect it back in "
       "the S2S callback as uid.\",\n  \"url\": \"https://offerwall.kelvrin.com/?uid=\\u003cUSER_ID\\u003e\\u0026"
       "token=\\u003cAPP_TOKEN\\u003e\"\n}\n",
       ""},
      {{"webview", "generate-url", "--uid", "u", "--token", "t"}, 0,
       "https://offerwall.kelvrin.com/?token=t&uid=u\n", ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(Snippets, Widgets) {
  // Init cases show quoting of a quote and a backslash, and that a missing uid or token fails.
  // Show cases show the fallbacks for non-positive rows and an empty design or element id, that an
  // unknown design passes through, and that a non-numeric --rows fails in flag parsing with status
  // 2.
  const Case cases[] = {
      {{"widgets", "init-snippet", "--uid", "u1", "--token", "t1"}, 0,
       "await window.kelvrinSDK.init(\"t1\", \"u1\", {});\n", ""},
      {{"widgets", "init-snippet", "--uid", "u1", "--token", "t1", "--username", "Ann"}, 0,
       "await window.kelvrinSDK.init(\"t1\", \"u1\", { username: \"Ann\" });\n", ""},
      {{"widgets", "init-snippet", "--uid", "u\"1", "--token", "t1", "--username", "A\\n"}, 0,
       "await window.kelvrinSDK.init(\"t1\", \"u\\\"1\", { username: \"A\\\\n\" });\n", ""},
      {{"widgets", "init-snippet", "--uid", "u1"}, 2, "", "--uid and --token are required"},
      {{"widgets", "init-snippet", "--token", "t1"}, 2, "", "--uid and --token are required"},
      {{"widgets", "show-snippet"}, 0,
       "window.kelvrinSDK.showWidget(\"kelvrin-widget\", \"compact\", undefined, undefined, { rows: 1 });\n", ""},
      {{"widgets", "show-snippet", "--rows", "-3", "--design", "sparkly", "--element-id", ""}, 0,
       "window.kelvrinSDK.showWidget(\"kelvrin-widget\", \"sparkly\", undefined, undefined, { rows: 1 });\n", ""},
      {{"widgets", "grid-snippet", "--rows", "3", "--design", "", "--json", "--select", "rows,design,element_id"}, 0,
       "{\n  \"design\": \"compact\",\n  \"element_id\": \"kelvrin-widget\",\n  \"rows\": 3\n}\n", ""},
      {{"widgets", "show-snippet", "--rows", "two"}, 2, "",
       "invalid argument \"two\" for \"--rows\" flag: strconv.ParseInt: parsing \"two\": invalid syntax"},
      {{"widgets", "events-list"}, 0, "Widget events: onOfferwallOpen, onOfferwallClose, onWidgetClose.\n", ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(Snippets, Leaderboard) {
  // The leaderboard snippet is the show-snippet generator, so its defaults match widgets
  // show-snippet; username-url places username into the sorted query after uid.
  const Case cases[] = {
      {{"leaderboard", "snippet"}, 0,
       "window.kelvrinSDK.showWidget(\"kelvrin-widget\", \"compact\", undefined, undefined, { rows: 1 });\n", ""},
      {{"leaderboard", "snippet", "--design", "leaderboard"}, 0,
       "window.kelvrinSDK.showWidget(\"kelvrin-widget\", \"leaderboard\", undefined, undefined, { rows: 1 });\n",
       ""},
      {{"leaderboard", "username-url", "--uid", "u", "--token", "t", "--username", "Ann"}, 0,
       "https://offerwall.kelvrin.com/?token=t&uid=u&username=Ann\n", ""},
      {{"leaderboard", "widget-init", "--uid", "u", "--token", "t", "--username", "Ann"}, 0,
       "await window.kelvrinSDK.init(\"t\", \"u\", { username: \"Ann\" });\n", ""},
      {{"leaderboard", "username-url", "--token", "t"}, 2, "", "--uid is required"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Streak, Commands) {
  const std::string hra =
      "HUMAN_ACTION_REQUIRED: promotion callback macros and reward semantics are not verified for V1; no callback "
      "template or hash is generated";
  // callback-template exits with usage status 2 without --url, and with status 1 and the
  // human-action message for both a bad and a valid URL; --dry-run prints nothing and exits 0.
  const Case cases[] = {
      {{"streak", "callback-template"}, 2, "", "--url is required"},
      {{"streak", "callback-template", "--url", "not a url"}, 1, "", hra},
      {{"streak", "callback-template", "--url", "https://example.com/cb", "--json"}, 1, "", hra},
      {{"streak", "checklist"}, 0,
       "Streak requires iframe/SDK offerwall plus general reward callbacks; configure it in Dashboard \xE2\x86\x92 "
       "Apps \xE2\x86\x92 Promotions \xE2\x86\x92 Streak.\n",
       ""},
      {{"streak", "dashboard-guide", "--json", "--select", "settings"}, 0,
       "{\n  \"settings\": [\n    \"Daily Goal\",\n    \"Daily Goal Reward\",\n    \"7 Day Streak Reward\",\n"
       "    \"Allowed Demand\"\n  ]\n}\n",
       ""},
      {{"streak", "--dry-run", "--json"}, 0, "", ""},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace kelvrin::toolkit
