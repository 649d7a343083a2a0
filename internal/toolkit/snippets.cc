/*
 * Builds the read-only command groups that print ready-to-paste integration code: WebView samples
 * for the hosted offerwall page, web widget SDK calls and leaderboard variants. Each leaf binds
 * its flags into option storage held by a shared pointer that its run lambda also captures. At run
 * time a run function fills defaults, validates, builds a helperPayload and hands it to emitHelper
 * for output. WebView samples come from one table built on first use. The widget and URL factories
 * are reused under other names, and each call gets its own options.
 */
#include "internal/toolkit/snippets.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/endpoints_const.h"
#include "internal/toolkit/helper_payload.h"
#include "internal/toolkit/iframe.h"

namespace kelvrin::toolkit {

namespace {

// Closing line for the android, ios and flutter samples; the generic sample ends with its own
// shorter line, without the set-url command.
constexpr const char* kLastLine =
    "// Rewards are credited only through the S2S callback: kelvrin callbacks set-url --url <YOUR_ENDPOINT>";

// Splices the offerwall origin, host and SDK docs link between fixed literals. Adjacent literals
// join at compile time, so a + is needed only next to a std::string. Changing any character
// changes the sample sizes checked in the tests.
std::map<std::string, std::string> buildWebviewSnippets() {
  const std::string origin(kOfferwallOrigin);
  const std::string host(kOfferwallHost);
  const std::string docs(kDeveloperDocsSDKURL);
  std::map<std::string, std::string> m;
  m["android"] =
      "// Kelvrin offerwall in an Android WebView (Kotlin).\n"
      "// No Gradle dependency needed, or use the official Android SDK: " + docs + "\n" +
      "val userId = currentUser.id // at most 255 characters, none of % $ * & #\n"
      "val url = \"" + origin + "/?uid=\" + Uri.encode(userId) + \"&token=\" + APP_TOKEN\n" +
      "val webView = WebView(activity)\n"
      "webView.settings.javaScriptEnabled = true\n"
      "webView.settings.domStorageEnabled = true\n"
      "webView.webViewClient = WebViewClient() // keeps navigation in the WebView\n"
      "webView.loadUrl(url)\n"
      "// Show a close button, and handle the back key with webView.goBack().\n" +
      kLastLine;
  m["ios"] =
      "// Kelvrin offerwall in a WKWebView (Swift), or use the official iOS SDK: " + docs + "\n" +
      "import WebKit\n"
      "let userId = currentUser.id // at most 255 characters, none of % $ * & #\n"
      "var components = URLComponents(string: \"" + origin + "/\")!\n" +
      "components.queryItems = [\n"
      "    URLQueryItem(name: \"uid\", value: userId),\n"
      "    URLQueryItem(name: \"token\", value: appToken),\n"
      "]\n"
      "let webView = WKWebView(frame: view.bounds)\n"
      "webView.load(URLRequest(url: components.url!))\n"
      "// Present it modally, with a close button; JavaScript is on by default in WKWebView.\n" +
      kLastLine;
  // Uses the bare host rather than the origin, because Uri.https takes a host and adds the scheme
  // itself.
  m["flutter"] =
      "// Kelvrin offerwall in Flutter with webview_flutter, or use the official Flutter SDK: " + docs + "\n" +
      "// pubspec.yaml dependencies: webview_flutter: ^4.4.0\n"
      "import 'package:webview_flutter/webview_flutter.dart';\n"
      "final userId = currentUser.id; // at most 255 characters, none of % $ * & #\n"
      "final uri = Uri.https('" + host + "', '/', {'uid': userId, 'token': appToken});\n" +
      "final controller = WebViewController()\n"
      "  ..setJavaScriptMode(JavaScriptMode.unrestricted)\n"
      "  ..loadRequest(uri);\n"
      "// Show it as: Scaffold(appBar: AppBar(title: const Text('Earn')), body: WebViewWidget(controller: "
      "controller))\n" +
      kLastLine;
  // Plain guidance with placeholders instead of code, for platforms without a tailored sample.
  m["generic"] =
      "// Kelvrin offerwall in a WebView:\n"
      "// load " + origin + "/?uid=<USER_ID>&token=<APP_TOKEN>\n" +
      "// with JavaScript and DOM storage on; keep navigation in the WebView;\n"
      "// provide close and back navigation\n"
      "// USER_ID: at most 255 characters, none of % $ * & #\n"
      "// Rewards are credited only through the S2S callback.";
  return m;
}

// Storage for the init-snippet flags; all three start empty, and uid and token are checked only at
// run time.
struct initSnippetOptions {
  std::string uid, token, username;
};

// Defaults repeat the flag defaults; the run function restores them when a flag is set to empty or
// rows is not positive.
struct showSnippetOptions {
  std::string design = "compact";
  std::string elementID = "kelvrin-widget";
  int rows = 1;
};

Error runWebviewSnippet(command::Command& cmd, const cmdcore::rootFlags& flags, const std::string& platformFlag) {
  // An empty flag means generic; otherwise the value is trimmed and lower-cased, so " IOS "
  // selects ios. The empty test happens before trimming, so "   " becomes an empty name that is
  // not in the table and gets the usage error.
  std::string platform = platformFlag.empty() ? "generic" : strings::ToLower(strings::TrimSpace(platformFlag));
  const auto& table = webviewSnippets();
  auto it = table.find(platform);
  if (it == table.end()) return cmdcore::usageErr(Error("--platform must be one of: android, ios, flutter, generic"));
  // Both snippet and text hold the sample: plain output prints text followed by a newline, and
  // JSON output exposes every field. The url keeps placeholders instead of a real user id.
  helperPayload p = helperPayload::object();
  p["platform"] = platform;
  p["url"] = std::string(kOfferwallOrigin) + "/?uid=<USER_ID>&token=<APP_TOKEN>";
  p["uid_rule"] =
      "USER_ID is the publisher's own id for the end user: at most 255 characters, none of % $ * & #; pass the "
      "same id in every Kelvrin call and expect it back in the S2S callback as uid.";
  p["snippet"] = it->second;
  p["text"] = it->second;
  return emitHelper(cmd, flags, p);
}

Error runInitSnippet(command::Command& cmd, const cmdcore::rootFlags& flags, const initSnippetOptions& o) {
  // Both ids are required together; username is optional and only fills the options object when
  // set.
  if (o.uid.empty() || o.token.empty()) return cmdcore::usageErr(Error("--uid and --token are required"));
  std::string options = o.username.empty() ? "{}" : "{ username: " + textfmt::QuoteJS(o.username) + " }";
  // Every value goes through QuoteJS, so a uid of u"1 prints as "u\"1". The SDK call takes the
  // token before the uid.
  std::string code = "await window.kelvrinSDK.init(" + textfmt::QuoteJS(o.token) + ", " + textfmt::QuoteJS(o.uid) +
                     ", " + options + ");";
  helperPayload p = helperPayload::object();
  p["javascript"] = code;
  p["text"] = code;
  return emitHelper(cmd, flags, p);
}

Error runShowSnippet(command::Command& cmd, const cmdcore::rootFlags& flags, const showSnippetOptions& o) {
  // Empty design or element id falls back to the defaults, and rows of zero or less becomes 1, so
  // --rows -3 prints rows: 1. Design is not compared with the names listed in the flag help, so
  // any text passes through quoted.
  std::string design = o.design.empty() ? "compact" : o.design;
  std::string elementID = o.elementID.empty() ? "kelvrin-widget" : o.elementID;
  int rows = o.rows <= 0 ? 1 : o.rows;
  std::string code = "window.kelvrinSDK.showWidget(" + textfmt::QuoteJS(elementID) + ", " + textfmt::QuoteJS(design) +
                     ", undefined, undefined, { rows: " + std::to_string(rows) + " });";
  helperPayload p = helperPayload::object();
  p["design"] = design;
  p["element_id"] = elementID;
  // Stored as a number, so JSON output shows 3 rather than "3".
  p["rows"] = rows;
  p["javascript"] = code;
  p["text"] = code;
  return emitHelper(cmd, flags, p);
}

// Groups carry the same read-only annotation as their leaves and take cmdcore's parent run
// function, which makes the group itself runnable.
std::unique_ptr<command::Command> newGroup(cmdcore::rootFlags& flags, std::string name, std::string description) {
  auto group = std::make_unique<command::Command>(std::move(name));
  group->short_help = std::move(description);
  group->annotations["mcp:read-only"] = "true";
  group->run = cmdcore::parentNoSubcommandRunE(&flags);
  return group;
}

}  // namespace

const std::map<std::string, std::string>& webviewSnippets() {
  // A function-local static: the language guarantees one initialization on first call, and the
  // table then lives for the rest of the program.
  static const std::map<std::string, std::string> table = buildWebviewSnippets();
  return table;
}

std::unique_ptr<command::Command> newNovelWebviewSnippetCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("snippet");
  cmd->short_help = "Generate platform-specific WebView integration guidance";
  cmd->annotations["mcp:read-only"] = "true";
  // Shared so that the flag binding and the run lambda see the same string after this function
  // returns. The root flags are captured by pointer and must outlive the command.
  auto platform = std::make_shared<std::string>("generic");
  cmd->Flags().StringVar(platform.get(), "platform", "generic", "Target platform: android, ios, flutter, or generic");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, platform](command::Command& c, const std::vector<std::string>&) {
    return runWebviewSnippet(c, *fp, *platform);
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelWidgetsInitSnippetCmd(cmdcore::rootFlags& flags, std::string name,
                                                                std::string description) {
  // Name, description and annotation come from the fixed-leaf factory.
  auto cmd = newStringListCmd(flags, std::move(name), std::move(description), helperPayload::object());
  // Replaces the run function of the string-list command with the init snippet, keeping its name,
  // help and annotation. Each call gets its own options, so the widgets and leaderboard copies
  // never share flag values.
  auto o = std::make_shared<initSnippetOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->uid, "uid", "", "Publisher user ID");
  f.StringVar(&o->token, "token", "", "App/API Token");
  f.StringVar(&o->username, "username", "", "Displayed username");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) { return runInitSnippet(c, *fp, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newNovelWidgetsShowSnippetCmd(cmdcore::rootFlags& flags, std::string name,
                                                                std::string description) {
  auto cmd = std::make_unique<command::Command>(std::move(name));
  cmd->short_help = std::move(description);
  cmd->annotations["mcp:read-only"] = "true";
  // Fresh options per call, so show-snippet, grid-snippet and the leaderboard snippet each keep
  // their own --design, --element-id and --rows values.
  auto o = std::make_shared<showSnippetOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->design, "design", "compact",
              "Widget design: simple, compact, full-width, notification, earnings, offers, or leaderboard");
  f.StringVar(&o->elementID, "element-id", "kelvrin-widget", "HTML element ID for widget mount");
  f.IntVar(&o->rows, "rows", 1, "Rows for grid-style widgets");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) { return runShowSnippet(c, *fp, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newNovelWebviewCmd(cmdcore::rootFlags& flags) {
  auto group = newGroup(flags, "webview", "Mobile WebView guidance for opening the Kelvrin web offerwall");
  // Child order here is the order the tests expect: generate-url, checklist, snippet.
  group->AddCommand(newNovelIframeGenerateURLCmd(flags, "generate-url", "Generate a WebView offerwall URL"));
  group->AddCommand(newFixedLeafCmd(flags, "webview", "checklist"));
  group->AddCommand(newNovelWebviewSnippetCmd(flags));
  return group;
}

std::unique_ptr<command::Command> newNovelWidgetsCmd(cmdcore::rootFlags& flags) {
  auto group = newGroup(flags, "widgets", "widgets subcommands: show-snippet");
  // Fixed leaves take the group name and leaf name; the two show-snippet copies differ only in
  // name and help text.
  group->AddCommand(newFixedLeafCmd(flags, "widgets", "install-snippet"));
  group->AddCommand(newNovelWidgetsInitSnippetCmd(flags));
  group->AddCommand(newNovelWidgetsShowSnippetCmd(flags));
  group->AddCommand(newNovelWidgetsShowSnippetCmd(flags, "grid-snippet", "Generate grid widget snippet"));
  group->AddCommand(newFixedLeafCmd(flags, "widgets", "options-list"));
  group->AddCommand(newFixedLeafCmd(flags, "widgets", "events-list"));
  return group;
}

std::unique_ptr<command::Command> newNovelLeaderboardCmd(cmdcore::rootFlags& flags) {
  auto group = newGroup(flags, "leaderboard", "Leaderboard widget snippets and username integration");
  // Reuses the widget and URL factories under leaderboard names and help texts.
  group->AddCommand(newNovelWidgetsShowSnippetCmd(flags, "snippet", "Generate a leaderboard widget snippet"));
  group->AddCommand(newNovelIframeGenerateURLCmd(flags, "username-url",
                                                 "Generate an offerwall URL with username for leaderboard display"));
  group->AddCommand(
      newNovelWidgetsInitSnippetCmd(flags, "widget-init", "Generate widget SDK init code with username"));
  return group;
}

}  // namespace kelvrin::toolkit
