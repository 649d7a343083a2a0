/*
 * Tests the helper payload emitter and the fixed guidance table by mounting leaves in throwaway
 * command trees and running them through RunToolkit, which returns the exit status, standard
 * output and error message. The emitter tests wrap a payload in a one-leaf group "g p" built with
 * newStringListCmd and compare text-mode and JSON output byte for byte. The table tests check each
 * row for a unique path, a non-empty text summary, lookup identity and the command shape that
 * newFixedLeafCmd builds. They then run selected leaves mounted under a single "callbacks" group.
 */
#include "internal/toolkit/helper_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;
using Groups = std::vector<std::unique_ptr<command::Command>>;

// A group "g" holding a leaf "p" that prints the payload.
auto withLeaf(helperPayload payload) {
  // The payload is captured by value, so each tree built from this factory gets its own copy and
  // the lambda can be called once per RunToolkit run.
  return [payload](cmdcore::rootFlags& flags) {
    auto g = std::make_unique<command::Command>("g");
    g->AddCommand(newStringListCmd(flags, "p", "Print it", payload));
    Groups v;
    v.push_back(std::move(g));
    return v;
  };
}

// Each case pins one rule of text mode: a non-empty string `text` is printed alone; otherwise
// every key, `text` included, is printed as "key: value" in byte order, with lists as [a b] and
// maps as map[k:v].
TEST(EmitHelper, TextForms) {
  struct Case {
    const char* name;
    helperPayload payload;
    std::string out;
  };
  // In the byte-order case "B" (0x42) sorts before "a_b" (0x61), and "a_b" before "b" because '_'
  // (0x5F) is below 0x62, since keys are compared as raw bytes rather than case-folded.
  const Case cases[] = {
      {"text wins over other keys", {{"a", 1}, {"text", "hello"}}, "hello\n"},
      {"no text", {{"b", "x y"}, {"a", true}}, "a: true\nb: x y\n"},
      {"empty text", {{"text", ""}, {"n", 3}}, "n: 3\ntext: \n"},
      {"text not a string", {{"text", 5}}, "text: 5\n"},
      {"lists and maps",
       {{"list", {1, 4, 9}}, {"map", {{"z", {"q"}}, {"a", {"x", "y"}}}}, {"words", {"p q", "r"}}},
       "list: [1 4 9]\nmap: map[a:[x y] z:[q]]\nwords: [p q r]\n"},
      {"keys in byte order", {{"b", 1}, {"B", 2}, {"a_b", 3}}, "B: 2\na_b: 3\nb: 1\n"},
  };
  for (const Case& c : cases) {
    auto r = RunToolkit(withLeaf(c.payload), {"g", "p"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(EmitHelper, OutputOptions) {
  helperPayload p = {{"url", "https://x/?a=1&b=<2>"}, {"text", "short"}, {"n", 2}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Text mode ignores --quiet and --select, while JSON mode honours both: --quiet prints nothing
  // and --select keeps only the named keys; the last case shows stray positional arguments
  // accepted before the flags.
  const Case cases[] = {
      {{"g", "p", "--quiet"}, "short\n"},                       // text mode ignores --quiet
      {{"g", "p", "--select", "n"}, "short\n"},                 // and --select
      {{"g", "p", "--json", "--quiet"}, ""},
      {{"g", "p", "--json"},
       "{\n  \"n\": 2,\n  \"text\": \"short\",\n  \"url\": \"https://x/?a=1\\u0026b=\\u003c2\\u003e\"\n}\n"},
      {{"g", "p", "--agent", "--select", "n"}, "{\n  \"n\": 2\n}\n"},
      {{"g", "p", "extra", "args", "--json", "--select", "text"}, "{\n  \"text\": \"short\"\n}\n"},
  };
  for (const Case& c : cases) {
    auto r = RunToolkit(withLeaf(p), c.args);
    // The last argument of each case labels its failures.
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST(FixedLeaves, Table) {
  const auto& table = fixedLeafTable();
  // Adding or removing a leaf means updating this count and the `want` set below together.
  ASSERT_EQ(table.size(), 17u);
  std::set<std::string> paths;
  for (const fixedLeafSpec& s : table) {
    std::string path = s.group + " " + s.name;
    // insert returns false on a repeated path, which catches duplicate group/name pairs.
    EXPECT_TRUE(paths.insert(path).second) << path;
    ASSERT_NE(s.payload, nullptr) << path;
    ASSERT_TRUE(s.payload->contains("text")) << path;
    // get<std::string> throws when `text` is not a string, so this also requires every summary to
    // be a string.
    EXPECT_FALSE((*s.payload)["text"].get<std::string>().empty()) << path;
    // The lookup must return the address of the row itself, not a copy, so the pointers are
    // compared.
    EXPECT_EQ(findFixedLeaf(s.group, s.name), &s);
    // A fresh rootFlags per row keeps each built command independent of the others.
    cmdcore::rootFlags flags;
    auto cmd = newFixedLeafCmd(flags, s.group, s.name);
    ASSERT_NE(cmd, nullptr) << path;
    EXPECT_EQ(cmd->Name(), s.name);
    EXPECT_EQ(cmd->short_help, s.description);
    EXPECT_EQ(cmd->annotations["mcp:read-only"], "true");
    // Fixed leaves define no flags of their own; only root options reach them.
    EXPECT_FALSE(cmd->Flags().HasFlags()) << path;
  }
  const std::set<std::string> want = {
      "callbacks overview", "callbacks test-checklist", "callbacks reconciliation-checklist",
      "callbacks advanced-checklist", "callbacks offer-states", "callbacks offer-validate-event",
      "callbacks survey-states", "callbacks ban-statuses", "iframe params-list", "webview checklist",
      "widgets install-snippet", "widgets options-list", "widgets events-list", "streak checklist",
      "streak dashboard-guide", "setup placement-guide", "setup token-guide"};
  EXPECT_EQ(paths, want);
  cmdcore::rootFlags flags;
  // Both lookups fail when a name is absent from the given group, even though "overview" exists
  // under callbacks.
  EXPECT_EQ(newFixedLeafCmd(flags, "callbacks", "nope"), nullptr);
  EXPECT_EQ(findFixedLeaf("setup", "overview"), nullptr);
}

// Mounts three leaves from different table groups under one "callbacks" group; each keeps its
// row's name, so they run as "callbacks overview", "callbacks checklist" and "callbacks
// install-snippet".
auto callbacksGroup(cmdcore::rootFlags& flags) {
  auto g = std::make_unique<command::Command>("callbacks");
  g->AddCommand(newFixedLeafCmd(flags, "callbacks", "overview"));
  g->AddCommand(newFixedLeafCmd(flags, "webview", "checklist"));
  g->AddCommand(newFixedLeafCmd(flags, "widgets", "install-snippet"));
  Groups v;
  v.push_back(std::move(g));
  return v;
}

TEST(FixedLeaves, CallbacksOverview) {
  // The trailing "ignored" argument checks that positional arguments cause no error.
  auto text = RunToolkit(callbacksGroup, {"callbacks", "overview", "ignored"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            "Kelvrin sends GET callbacks for reward, offer, survey, ban, and promotion events; use TX for dedupe "
            "and verify hash with the App Secret.\n");
  auto json = RunToolkit(callbacksGroup, {"callbacks", "overview", "--json"});
  EXPECT_EQ(json.status, 0);
  // JSON mode prints every payload key in sorted order, so retry_delays_seconds and types, which
  // the text summary omits, appear here.
  EXPECT_EQ(json.out,
            "{\n  \"retry_delays_seconds\": [\n    1,\n    4,\n    9,\n    16,\n    25,\n    60,\n    120,\n"
            "    300,\n    300,\n    300\n  ],\n  \"text\": \"Kelvrin sends GET callbacks for reward, offer, "
            "survey, ban, and promotion events; use TX for dedupe and verify hash with the App Secret.\",\n"
            "  \"types\": [\n    \"general reward\",\n    \"offer\",\n    \"survey\",\n    \"ban\",\n"
            "    \"promotion\"\n  ]\n}\n");
}

// Running one tree twice must print the same output, which shows that a run does not consume or
// alter the fixed payload.
TEST(FixedLeaves, SameTreeRunsTwice) {
  testing::ToolkitTree tree;
  for (auto& g : callbacksGroup(tree.flags())) tree.Add(std::move(g));
  auto first = tree.Run({"callbacks", "overview", "--json"});
  auto second = tree.Run({"callbacks", "overview", "--json"});
  EXPECT_EQ(first.out, second.out);
  EXPECT_FALSE(first.out.empty());
}

TEST(FixedLeaves, HostAndSDKTexts) {
  // "checklist" here is the webview row mounted under callbacks; --select narrows the output to
  // its items list.
  auto checklist = RunToolkit(callbacksGroup, {"callbacks", "checklist", "--json", "--select", "items"});
  EXPECT_EQ(checklist.out,
            "{\n  \"items\": [\n    \"Enable JavaScript\",\n    \"Disable forward/back navigation\",\n"
            "    \"Show a close button\",\n    \"Switch to a back button outside offerwall.kelvrin.com\"\n  ]\n}\n");
  // Text mode prints the summary verbatim, so a two-line summary keeps its inner line feed and
  // gets one more at the end.
  auto install = RunToolkit(callbacksGroup, {"callbacks", "install-snippet"});
  EXPECT_EQ(install.out,
            "<link rel=\"stylesheet\" href=\"https://sdk.kelvrin.com/kelvrin-sdk-v1.0.0.css\">\n"
            "<script src=\"https://sdk.kelvrin.com/kelvrin-sdk-v1.0.0.js\"></script>\n");
  // Reads the row directly, without building a command, to check a payload key other than `text`.
  const fixedLeafSpec* s = findFixedLeaf("streak", "dashboard-guide");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s->payload)["path"], "Dashboard \xE2\x86\x92 Apps \xE2\x86\x92 Select app \xE2\x86\x92 Promotions "
                                   "\xE2\x86\x92 Streak");
}

}  // namespace
}  // namespace kelvrin::toolkit
