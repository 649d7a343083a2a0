/*
 * Pins the which ranking scores against the built-in index, then runs commands through real roots
 * with captured output. Which.Command uses newRootCmd with a buffer that counts as a terminal, so
 * the text table is shown, and it checks the no-match error and its exit code.
 * API.BrowsesHiddenGroups builds a bare root holding only the api command and hidden groups. It
 * checks the api listing, case-insensitive interface lookup, JSON output and the not-found error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/output/output_testing.h"

namespace kelvrin::cli {

namespace {

using Args = std::vector<std::string>;

// Reduces each match to (command, score) so that whole rankings compare with one EXPECT_EQ.
std::vector<std::pair<std::string, int>> Ranked(std::string_view q, int limit) {
  std::vector<std::pair<std::string, int>> out;
  for (const whichMatch& m : rankWhich(whichIndex(), q, limit)) out.emplace_back(m.entry.command, m.score);
  return out;
}

TEST(Which, Ranking) {
  using R = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Ranked("setup", 3), (R{{"setup checklist", 8}, {"iframe validate-params", 1}}));
  // "streak callback-template" gets no word points, because its command word is
  // "callback-template", and its description contains "callback template", adding 2, plus 1 from
  // the group: 3. The other entry scores only the group's 1.
  EXPECT_EQ(Ranked("callback template", 3), (R{{"streak callback-template", 3}, {"callbacks endpoint-template", 1}}));
  // "safety" matches only the two "Callback safety" groups, so both score 1 and keep index order.
  EXPECT_EQ(Ranked("safety", 3), (R{{"callbacks endpoint-template", 1}, {"streak callback-template", 1}}));
  // A limit of 0 falls back to 3.
  EXPECT_EQ(Ranked("setup", 0), Ranked("setup", 3));
  EXPECT_EQ(Ranked("setup", 1), (R{{"setup checklist", 8}}));
  // A whitespace-only query returns all five entries despite a limit of 1.
  EXPECT_EQ(Ranked("  ", 1).size(), 5u);
  EXPECT_EQ(Ranked("SETUP setup", 3)[0].second, 7);  // 3 + 3 for the repeated word, 1 for the group
  EXPECT_TRUE(Ranked("zzz", 3).empty());
}

TEST(Which, Command) {
  cmdcore::rootFlags flags;
  auto root = newRootCmd(flags);
  output::TerminalBuffer out;  // counts as a terminal
  command::StringWriter err;
  root->SetOut(&out);
  root->SetErr(&err);
  auto r = root->ExecuteC({"which", "safety"});
  ASSERT_FALSE(r.error) << r.error.message();
  // "callbacks endpoint-template" is longer than the 24-column pad, so that row's score and
  // description start later than the header's.
  EXPECT_EQ(out.str(),
            "COMMAND                   SCORE     DESCRIPTION\n"
            "callbacks endpoint-template  1         Generate a server handler that verifies hashes and "
            "deduplicates transactions.\n"
            "streak callback-template  1         Generate promotion callback templates for 7-Day Streak "
            "rewards.\n");
  out.clear();
  r = root->ExecuteC({"which", "nothing", "here"});
  EXPECT_EQ(r.error.message(), "no match for \"nothing here\"; try 'kelvrin --help' for the full command list");
  // The usage error maps to exit code 2, and nothing is written to standard output.
  EXPECT_EQ(cmdcore::exitCodeOf(r.error), 2);
  EXPECT_EQ(out.str(), "");
}

TEST(API, BrowsesHiddenGroups) {
  // A root of its own, so the listing does not follow the program's groups.
  cmdcore::rootFlags flags;
  auto root = std::make_unique<command::Command>("kelvrin");
  root->PersistentFlags().BoolVar(&flags.asJSON, "json", false, "Output as JSON");
  root->AddCommand(newAPICmd(flags));
  command::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  auto offers = std::make_unique<command::Command>("offers");
  offers->short_help = "Games and offers";
  offers->hidden = true;
  for (const char* name : {"list", "history"}) {
    auto m = std::make_unique<command::Command>(name);
    m->short_help = std::string("The ") + name;
    m->run = [](command::Command&, const Args&) { return Error(); };
    offers->AddCommand(std::move(m));
  }
  root->AddCommand(std::move(offers));
  auto login = std::make_unique<command::Command>("login");
  login->short_help = "Log in";
  login->hidden = true;
  login->run = [](command::Command&, const Args&) { return Error(); };
  root->AddCommand(std::move(login));

  ASSERT_FALSE(root->ExecuteC({"api"}).error);
  // The hidden groups are still listed as interfaces, in name order.
  EXPECT_EQ(out.str(),
            "Available API interfaces (2):\n\n"
            "  login                                         Log in\n"
            "  offers                                        Games and offers\n"
            "\nUse 'kelvrin api <interface>' to see methods.\n");
  EXPECT_EQ(out.str().find("Log in") - out.str().find("  login"), 48u);  // column 49 of its line

  out.clear();
  // The interface name is matched case-insensitively, so "OFFERS" finds the offers group.
  ASSERT_FALSE(root->ExecuteC({"api", "OFFERS"}).error);
  EXPECT_EQ(out.str(),
            "offers \u2014 Games and offers\n\nMethods:\n"
            "  offers history                                     The history\n"
            "  offers list                                        The list\n"
            "\nUse 'kelvrin offers <method> --help' for details.\n");

  out.clear();
  ASSERT_FALSE(root->ExecuteC({"api", "login", "--json"}).error);
  EXPECT_EQ(out.str(), "{\n  \"interface\": \"login\",\n  \"short\": \"Log in\",\n  \"methods\": []\n}\n");

  out.clear();
  // The --json flag is bound to flags.asJSON and stays set after the previous run, so flags are
  // reset before the next one.
  flags = cmdcore::rootFlags{};
  auto r = root->ExecuteC({"api", "version"});
  EXPECT_EQ(r.error.message(), "interface \"version\" not found. Run 'kelvrin api' to list all interfaces");
  EXPECT_EQ(cmdcore::exitCodeOf(r.error), 1);
}

}  // namespace
}  // namespace kelvrin::cli
