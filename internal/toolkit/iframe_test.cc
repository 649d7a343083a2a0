/*
 * Tests the iframe group end to end through RunToolkit: its children and their annotations, the
 * URL and HTML generators, runtime-messages and validate-params. Each case gives the argument list
 * and the exact status, standard output and error message; status 2 marks a usage error with empty
 * output. The expected URLs show the generator's query encoding: keys sorted, spaces as '+',
 * commas and slashes percent-encoded, and later values replacing earlier ones.
 */
#include "internal/toolkit/iframe.h"

#include <gtest/gtest.h>

#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;

// Builds a fresh group against the flags RunToolkit supplies, so each run starts from default flag
// values.
std::vector<std::unique_ptr<command::Command>> iframeGroup(cmdcore::rootFlags& flags) {
  std::vector<std::unique_ptr<command::Command>> v;
  v.push_back(newNovelIframeCmd(flags));
  return v;
}

testing::ToolkitRun run(const std::vector<std::string>& args) { return RunToolkit(iframeGroup, args); }

// One table row, shared by all iframe tests.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;      // exact standard output
  std::string message;  // the error's message
};

// Joins the arguments with spaces to label failures, and checks status, output and message
// together so that no case can pass on its output alone.
void check(const Case& c) {
  auto r = run(c.args);
  std::string label;
  for (const auto& a : c.args) label += a + " ";
  EXPECT_EQ(r.status, c.status) << label;
  EXPECT_EQ(r.out, c.out) << label;
  EXPECT_EQ(r.message, c.message) << label;
}

TEST(Iframe, Group) {
  cmdcore::rootFlags flags;
  auto g = newNovelIframeCmd(flags);
  std::vector<std::string> names;
  // children() keeps insertion order, which is why `names` follows the AddCommand order in
  // newNovelIframeCmd.
  for (const auto& c : g->children()) {
    names.push_back(c->Name());
    EXPECT_EQ(c->annotations["mcp:read-only"], "true") << c->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"generate-url", "generate-html", "generate-link", "generate-offer-url",
                                             "params-list", "validate-params", "runtime-messages",
                                             "placement-url"}));
  EXPECT_EQ(g->annotations["mcp:read-only"], "true");
  EXPECT_EQ(g->short_help, "iframe subcommands: validate-params");
  // The bare group in JSON mode prints a one-line error object whose valid_subcommands are sorted
  // by name, unlike the insertion order above, and exits with status 2.
  auto r = run({"iframe", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"generate-html\",\"generate-link\","
            "\"generate-offer-url\",\"generate-url\",\"params-list\",\"placement-url\",\"runtime-messages\","
            "\"validate-params\"]}\n");
}

TEST(Iframe, GenerateURL) {
  // The base ends in '?', so each expected URL is the base plus the encoded query.
  const std::string base = "https://offerwall.kelvrin.com/?";
  // Among these: a later --param campaign replaces an earlier one, a --param with a blank value is
  // dropped, an unknown --theme passes through unchecked, and --param uid=u2 wins over --uid u1.
  const Case cases[] = {
      {{"iframe", "generate-url", "--uid", "u1", "--token", "t1"}, 0, base + "token=t1&uid=u1\n", ""},
      {{"iframe", "generate-url", "--uid", "John Doe", "--token", "t1"}, 0, base + "token=t1&uid=John+Doe\n", ""},
      {{"iframe", "generate-url", "--theme", "DARK", "--uid", "u", "--offer-id", "7", "--token", "t",
        "--display-mode", "surveys"},
       0, base + "display_mode=surveys&offer-id=7&theme=DARK&token=t&uid=u\n", ""},
      {{"iframe", "generate-url", "--uid", "u", "--token", "t", "--param", "theme=DARK", "--theme", "LIGHT"},
       0, base + "theme=LIGHT&token=t&uid=u\n", ""},
      {{"iframe", "generate-url", "--uid", "u1", "--token", "t", "--param", "uid=u2"}, 0,
       base + "token=t&uid=u2\n", ""},
      {{"iframe", "generate-url", "--uid", "u", "--token", "t", "--param", "campaign=spring", "--param",
        "campaign=fall", "--param", "empty= "},
       0, base + "campaign=fall&token=t&uid=u\n", ""},
      {{"iframe", "generate-url", "--uid", "u", "--token", "t", "--theme", "blue"}, 0,
       base + "theme=blue&token=t&uid=u\n", ""},
      {{"iframe", "generate-url", "--uid", "u", "--token", "t", "--maid", "m", "--maid-type", "GAID",
        "--custom-logo-url", "https://l/x.png", "--hide-reward-value", "true", "--os", "ios", "--sdk", "TAB",
        "--username", "Ann"},
       0,
       base + "custom_logo_url=https%3A%2F%2Fl%2Fx.png&hide_reward_value=true&maid=m&maid_type=GAID&os=ios&"
              "sdk=TAB&token=t&uid=u&username=Ann\n",
       ""},
      {{"iframe", "generate-url", "--token", "t"}, 2, "", "--uid is required"},
      {{"iframe", "generate-url", "--uid", "a#b", "--token", "t"}, 2, "", "--uid must not contain any of: % $ * & #"},
      {{"iframe", "generate-url", "--uid", "u"}, 2, "", "--token is required"},
      {{"iframe", "generate-url", "--param", "novalue"}, 2, "", "--param values must be key=value"},
      {{"iframe", "generate-link", "--uid", "u", "--token", "t"}, 0, base + "token=t&uid=u\n", ""},
      {{"iframe", "placement-url", "--uid", "u", "--token", "t", "--display-mode", "offers,surveys"}, 0,
       base + "display_mode=offers%2Csurveys&token=t&uid=u\n", ""},
      {{"iframe", "generate-url", "--uid", "u", "--token", "t", "--json"}, 0,
       "{\n  \"text\": \"" + base + "token=t\\u0026uid=u\",\n  \"url\": \"" + base + "token=t\\u0026uid=u\"\n}\n",
       ""},
  };
  for (const Case& c : cases) check(c);
}

TEST(Iframe, GenerateHTML) {
  // A double quote in an attribute comes out as &#34;; "=x" has an empty key and fails just like a
  // pair with no '='.
  const Case cases[] = {
      {{"iframe", "generate-html", "--uid", "u", "--token", "t", "--width", "100%", "--height", "600"}, 0,
       "<iframe src=\"https://offerwall.kelvrin.com/?token=t&amp;uid=u\" width=\"100%\" height=\"600\"></iframe>\n",
       ""},
      {{"iframe", "generate-html", "--uid", "u", "--token", "t", "--height", "a\"b"}, 0,
       "<iframe src=\"https://offerwall.kelvrin.com/?token=t&amp;uid=u\" height=\"a&#34;b\"></iframe>\n", ""},
      {{"iframe", "generate-html", "--uid", "u", "--token", "t", "--json", "--select", "url"}, 0,
       "{\n  \"url\": \"https://offerwall.kelvrin.com/?token=t\\u0026uid=u\"\n}\n", ""},
      {{"iframe", "generate-html", "--param", "=x", "--token", "t"}, 2, "", "--param values must be key=value"},
      {{"iframe", "generate-html", "--uid", "u"}, 2, "", "--token is required"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Iframe, RuntimeMessages) {
  // Every snippet starts with these two lines when --element-id is left at its default.
  const std::string head =
      "const wall = document.getElementById(\"kelvrin-offerwall\");\n"
      "const ORIGIN = 'https://offerwall.kelvrin.com'; // never '*': config must not leak to other iframes\n";
  // Messages always come out as theme, logo, reward visibility, currency, whatever the flag order;
  // the currency symbol keeps its quotes in escaped form, and "TRUE" is matched without regard to
  // case and printed as a bare boolean.
  const Case cases[] = {
      {{"iframe", "runtime-messages", "--theme", "DARK"}, 0,
       head + "wall.contentWindow.postMessage({ target: \"app.modifier.theme\", value: \"dark\" }, ORIGIN);\n", ""},
      {{"iframe", "runtime-messages", "--theme", "Dark", "--element-id", "wall"}, 0,
       "const wall = document.getElementById(\"wall\");\n"
       "const ORIGIN = 'https://offerwall.kelvrin.com'; // never '*': config must not leak to other iframes\n"
       "wall.contentWindow.postMessage({ target: \"app.modifier.theme\", value: \"dark\" }, ORIGIN);\n",
       ""},
      {{"iframe", "runtime-messages", "--currency-symbol", "\"$\"", "--hide-reward-value", "TRUE",
        "--custom-logo-url", "https://l", "--theme", "light"},
       0,
       head + "wall.contentWindow.postMessage({ target: \"app.modifier.theme\", value: \"light\" }, ORIGIN);\n" +
           "wall.contentWindow.postMessage({ target: \"app.visual.custom_logo_url\", value: \"https://l\" }, "
           "ORIGIN);\n" +
           "wall.contentWindow.postMessage({ target: \"app.visual.hide_reward_value\", value: true }, ORIGIN);\n" +
           "wall.contentWindow.postMessage({ target: \"general.currency.symbol\", value: \"\\\"$\\\"\" }, "
           "ORIGIN);\n",
       ""},
      {{"iframe", "runtime-messages", "--hide-reward-value", "false", "--json", "--select", "messages"}, 0,
       "{\n  \"messages\": [\n    {\n      \"target\": \"app.visual.hide_reward_value\",\n      \"value\": false\n"
       "    }\n  ]\n}\n",
       ""},
      {{"iframe", "runtime-messages", "--theme", "blue", "--hide-reward-value", "yes"}, 2, "",
       "--theme must be LIGHT or DARK"},
      {{"iframe", "runtime-messages", "--hide-reward-value", "yes"}, 2, "", "--hide-reward-value must be true or false"},
      {{"iframe", "runtime-messages"}, 2, "",
       "provide at least one of --theme, --custom-logo-url, --hide-reward-value, --currency-symbol"},
      {{"iframe", "runtime-messages", "--element-id", "x"}, 2, "",
       "provide at least one of --theme, --custom-logo-url, --hide-reward-value, --currency-symbol"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Iframe, ValidateParams) {
  // 255 'x' characters plus '#' make 256, so this one uid fails both the length and the character
  // check, and both problems appear in one summary.
  const std::string long_uid = std::string(255, 'x') + "#";
  // Every case exits with status 0 because validate-params reports problems in its output instead
  // of failing; "#12" is rejected as a color while "#fff" passes.
  const Case cases[] = {
      {{"iframe", "validate-params"}, 0, "iframe parameters are valid\n", ""},
      {{"iframe", "validate-params", "--json"}, 0,
       "{\n  \"problems\": null,\n  \"text\": \"iframe parameters are valid\",\n  \"valid\": true\n}\n", ""},
      {{"iframe", "validate-params", "--theme", "light", "--navigation-color", "#fff"}, 0,
       "iframe parameters are valid\n", ""},
      {{"iframe", "validate-params", "--uid", long_uid}, 0,
       "uid exceeds 255 characters; uid contains forbidden characters: %, $, *, &, #\n", ""},
      {{"iframe", "validate-params", "--navigation-color", "red", "--survey-icon-color", "#12"}, 0,
       "navigation-color must be a hex color or linear-gradient(...); survey-icon-color must be a hex color or "
       "linear-gradient(...)\n",
       ""},
      {{"iframe", "validate-params", "--sdk", "x", "--json", "--select", "valid,problems"}, 0,
       "{\n  \"problems\": [\n    \"sdk must be one of IFRAME, TAB\"\n  ],\n  \"valid\": false\n}\n", ""},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace kelvrin::toolkit
