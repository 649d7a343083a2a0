/*
 * Tests the root command built by newRootCmd: its persistent options and their order, flag
 * suggestions, the pre-run step's handling of --agent, --data-source, --profile and --deliver,
 * group handlers, profile and delivery files, delivery sinks, table printing and the agent-context
 * listing. PreRunTest gives each test a fresh tree whose HOME is its own temporary folder, so
 * profile files never leak between tests. It adds a probe command that records that it ran and
 * writes one line, and a group with two visible children and one hidden child. Tests drive
 * ExecuteC, then read the shared rootFlags and the captured writers.
 */
#include "internal/cli/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/cli/profiles.h"
#include "internal/cliutil/context.h"
#include "internal/cmdcore/errors.h"
#include "internal/output/deliver.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::cli {

namespace {

using Args = std::vector<std::string>;

// The names are compared position by position, so a new persistent option changes both this list
// and the count of 24; no option has a shorthand letter.
TEST(Root, PersistentOptionsInOrder) {
  cmdcore::rootFlags flags;
  auto root = newRootCmd(flags);
  const char* names[] = {"json",           "compact",     "csv",      "plain",      "quiet",
                         "config",         "base-url",    "timeout",  "dry-run",    "no-cache",
                         "no-input",       "idempotent",  "ignore-missing", "select", "yes",
                         "no-color",       "human-friendly", "agent", "allow-partial-failure",
                         "data-source",    "max-age",     "profile",  "deliver",    "rate-limit"};
  const auto& flags_in_order = root->PersistentFlags().flags();
  ASSERT_EQ(flags_in_order.size(), 24u);
  for (size_t i = 0; i < 24; i++) {
    EXPECT_EQ(flags_in_order[i]->name(), names[i]);
    EXPECT_EQ(flags_in_order[i]->shorthand(), 0);
  }
  // Duration defaults print in hour-minute-second form, so one minute reads "1m0s" and thirty
  // minutes "30m0s".
  EXPECT_EQ(root->PersistentFlags().Lookup("timeout")->default_text(), "1m0s");
  EXPECT_EQ(root->PersistentFlags().Lookup("max-age")->default_text(), "30m0s");
  EXPECT_EQ(root->PersistentFlags().Lookup("rate-limit")->type(), "float64");
  EXPECT_EQ(root->PersistentFlags().Lookup("data-source")->default_text(), "auto");
  // The root has no run function of its own, so it is not runnable.
  EXPECT_FALSE(root->Runnable());
  EXPECT_EQ(root->Name(), "kelvrin");
}

// isCommandUsageError matches on message prefixes: the first list starts with accepted prefixes,
// while the second shows that a different case ("Unknown flag"), a prefix found later in the text
// ("x unknown flag") or a near miss ("required flag x") does not count.
TEST(Root, UsageErrorPrefixes) {
  for (const char* m : {"unknown flag: --x", "unknown shorthand flag: 'x' in -x", "unknown command \"x\" for \"kelvrin\"",
                        "required flag \"user-id\" not set", "required flag(s) \"a\" not set",
                        "flag needs an argument: --timeout", "invalid argument \"x\" for \"--timeout\" flag: y"}) {
    EXPECT_TRUE(cmdcore::isCommandUsageError(Error(m))) << m;
  }
  for (const char* m : {"accepts 1 arg(s), received 0", "Unknown flag", "x unknown flag", "required flag x"}) {
    EXPECT_FALSE(cmdcore::isCommandUsageError(Error(m))) << m;
  }
}

// Leading dashes are ignored, so "--jsn" gets the same answer as "jsn" (one insertion from
// "json"); a one-letter input and an unrelated word get no suggestion.
TEST(Root, SuggestFlag) {
  cmdcore::rootFlags flags;
  auto root = newRootCmd(flags);
  EXPECT_EQ(suggestFlag("jsn", *root), "json");
  EXPECT_EQ(suggestFlag("--jsn", *root), "json");
  EXPECT_EQ(suggestFlag("x", *root), "");
  EXPECT_EQ(suggestFlag("dry-rn", *root), "dry-run");
  EXPECT_EQ(suggestFlag("totally-unrelated", *root), "");
  EXPECT_EQ(levenshteinDistance("", "abc"), 3);
  // kitten to sitting: substitute k with s and e with i, then insert g, for a distance of 3.
  EXPECT_EQ(levenshteinDistance("kitten", "sitting"), 3);
  EXPECT_EQ(levenshteinDistance("abc", "abc"), 0);
}

class PreRunTest : public ::testing::Test {
 protected:
  PreRunTest() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs home_'s writable buffer; a
    // constructor cannot use ASSERT, so failure aborts.
    home_ = ::testing::TempDir() + "/prerun-home-XXXXXX";
    if (mkdtemp(home_.data()) == nullptr) abort();
    // HOME is set before the tree is built, so profile reads and writes go to the temporary
    // folder.
    flags.env.Set("HOME", home_);
    root = newRootCmd(flags);
    root->SetOut(&out);
    root->SetErr(&err);
    auto probe = std::make_unique<command::Command>("probe");
    // The ran flag lets tests show that a pre-run error stops the command before it runs.
    probe->run = [this](command::Command& c, const Args&) -> Error {
      ran = true;
      return c.OutOrStdout().Write("probe output\n");
    };
    root->AddCommand(std::move(probe));
    auto group = std::make_unique<command::Command>("grp");
    group->short_help = "A group";
    group->run = cmdcore::parentNoSubcommandRunE(&flags);
    // Children are added as zeta then alpha, so a sorted listing shows up as alpha first; the
    // hidden child checks what listings leave out.
    for (const char* name : {"zeta", "alpha"}) {
      auto sub = std::make_unique<command::Command>(name);
      sub->run = [](command::Command&, const Args&) { return Error(); };
      group->AddCommand(std::move(sub));
    }
    auto hidden = std::make_unique<command::Command>("hidden");
    hidden->hidden = true;
    hidden->run = [](command::Command&, const Args&) { return Error(); };
    group->AddCommand(std::move(hidden));
    root->AddCommand(std::move(group));
  }

  std::string home_;
  cmdcore::rootFlags flags;
  std::unique_ptr<command::Command> root;
  command::StringWriter out, err;
  bool ran = false;
};

// --agent turns on compact, no-input, yes and no-color, but --json=false, given explicitly, stays
// false: agent defaults only fill options that were not given.
TEST_F(PreRunTest, AgentDefaultsRespectGivenOptions) {
  auto r = root->ExecuteC({"probe", "--agent", "--json=false"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_FALSE(flags.asJSON);
  EXPECT_TRUE(flags.compact);
  EXPECT_TRUE(flags.noInput);
  EXPECT_TRUE(flags.yes);
  EXPECT_TRUE(flags.noColor);
}

// The check is case-sensitive ("LIVE" fails), gives exit status 1 rather than the usage status 2,
// and runs before the command.
TEST_F(PreRunTest, DataSourceIsCheckedBeforeTheCommand) {
  auto r = root->ExecuteC({"probe", "--data-source", "LIVE"});
  EXPECT_EQ(r.error.message(), "invalid --data-source value \"LIVE\": must be auto, live, or local");
  EXPECT_EQ(cmdcore::exitCodeOf(r.error), 1);
  EXPECT_FALSE(ran);
}

// With no profile file yet, the message tells how to save a first profile.
TEST_F(PreRunTest, Profiles) {
  auto r = root->ExecuteC({"probe", "--profile", "nightly"});
  EXPECT_EQ(r.error.message(),
            "profile \"nightly\" not found (no profiles saved yet; run 'kelvrin profile save <name> --<flag> "
            "<value>')");
  EXPECT_FALSE(ran);

  profileStore store;
  // nightly carries an "unknown" key; applying it still succeeds below, so unknown keys are
  // tolerated.
  store.Profiles["nightly"] = Profile{"nightly", "", {{"json", "true"}, {"timeout", "2m0s"}, {"unknown", "x"}}};
  store.Profiles["bad"] = Profile{"bad", "", {{"timeout", "abc"}}};
  ASSERT_FALSE(saveProfileStore(store, flags.env));
  r = root->ExecuteC({"probe", "--profile", "nope"});
  // The available names are listed in sorted order.
  EXPECT_EQ(r.error.message(), "profile \"nope\" not found; available: bad, nightly");

  r = root->ExecuteC({"probe", "--profile", "bad"});
  // The duration parse error is wrapped with the key and the quoted value.
  EXPECT_EQ(r.error.message(), "applying profile value timeout=\"abc\": time: invalid duration \"abc\"");

  // The command line's 5s beats the profile's 2m0s, and json is set from the profile without
  // counting as changed.
  r = root->ExecuteC({"probe", "--profile", "nightly", "--timeout", "5s"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(flags.asJSON);
  EXPECT_EQ(flags.timeout, std::chrono::seconds(5));  // given on the command line: wins
  EXPECT_FALSE(r.command->Flags().Changed("json"));   // applied, not given

  auto loaded = loadProfileStore(flags.env);
  ASSERT_TRUE(loaded);
  // Round trip: encoding the loaded store gives the same text as encoding the store that was
  // saved.
  EXPECT_EQ(encodeProfileStore(*loaded), encodeProfileStore(store));
  EXPECT_EQ(ListProfileNames(flags.env), (Args{"bad", "nightly"}));

  // Documents without profiles are empty stores; one that is no object fails.
  for (const char* doc : {"null", "{\"profiles\":null,\"other\":1}", "[]"}) {
    FILE* f = fopen((home_ + "/.kelvrin/profiles.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(doc, f);
    fclose(f);
    auto got = loadProfileStore(flags.env);
    if (std::string_view(doc) == "[]") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("parsing profiles: ", 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got) << doc << ": " << got.error().message();
      EXPECT_TRUE(got->Profiles.empty()) << doc;
    }
  }
}

// With a file sink, pre-run captures the command's output in deliverBuf; Deliver then writes it,
// creating the missing folders. No ".tmp" file is left beside the result.
TEST_F(PreRunTest, DeliverToFile) {
  std::string path = home_ + "/out/dir/result.json";
  auto r = root->ExecuteC({"probe", "--deliver", "file:" + path});
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(flags.deliverBuf);
  EXPECT_EQ(flags.deliverBuf->str(), "probe output\n");
  EXPECT_EQ(flags.deliverSink.Scheme, "file");
  ASSERT_FALSE(output::Deliver(cliutil::Context::Background(), flags.deliverSink.Scheme, flags.deliverSink.Target, flags.deliverBuf->str(), false));
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "probe output\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(PreRunTest, DeliveredAndProfileFilesArePrivate) {
  struct stat st {};
  ASSERT_FALSE(saveProfileStore(profileStore{}, flags.env));
  ASSERT_EQ(stat((home_ + "/.kelvrin/profiles.json").c_str(), &st), 0);
  // The profile file is private to its owner (0600) and the state folder is 0700.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((home_ + "/.kelvrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A home folder that does not exist yet is made with the state folder.
  std::string missing_home = home_ + "/not/yet";
  ASSERT_FALSE(saveProfileStore(profileStore{}, base::Environment{{"HOME", missing_home}}));
  ASSERT_EQ(stat((missing_home + "/.kelvrin/profiles.json").c_str(), &st), 0);

  std::string path = home_ + "/private/out.json";
  ASSERT_FALSE(output::deliverFile(path, "x"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((home_ + "/private").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A directory standing where the file goes: the rename fails and nothing
  // is left beside it.
  ASSERT_EQ(mkdir((home_ + "/private/taken").c_str(), 0700), 0);
  Error err = output::deliverFile(home_ + "/private/taken", "x");
  EXPECT_EQ(err.message().rfind("replacing deliver file: rename ", 0), 0u) << err.message();
  // /dev/null is not a folder, so creating the parent fails; /proc/self accepts no new file, so
  // writing the temporary file fails.
  err = output::deliverFile("/dev/null/out.json", "x");
  EXPECT_EQ(err.message(), "creating deliver dir: mkdir /dev/null: not a directory");
  err = output::deliverFile("/proc/self/out.json", "x");
  EXPECT_EQ(err.message().rfind("writing deliver tmp: ", 0), 0u) << err.message();
  EXPECT_EQ(kelvrin::testing::ListDir(home_ + "/private"), (Args{"out.json", "taken"}));
}

// An empty spec means stdout; only the first colon splits the spec, so "/tmp/a:b" keeps its colon.
// Webhook schemes are checked case-sensitively ("HTTPS" fails), and a spec with no colon that is
// not stdout is rejected as a sink.
TEST(Deliver, ParseSink) {
  struct Case {
    const char* spec;
    const char* scheme;
    const char* target;
    const char* error;
  } cases[] = {
      {"", "stdout", "", nullptr},
      {"stdout", "stdout", "", nullptr},
      {"file:/tmp/a:b", "file", "/tmp/a:b", nullptr},
      {"webhook:https://h/x", "webhook", "https://h/x", nullptr},
      {"stdout:x", nullptr, nullptr, "unknown --deliver scheme \"stdout\" (supported: stdout, file, webhook)"},
      {"file:", nullptr, nullptr, "--deliver file:<path> requires a path"},
      {"webhook:ftp://h", nullptr, nullptr,
       "--deliver webhook:<url> requires an http:// or https:// URL, got \"ftp://h\""},
      {"webhook:HTTPS://h", nullptr, nullptr,
       "--deliver webhook:<url> requires an http:// or https:// URL, got \"HTTPS://h\""},
      {"disk", nullptr, nullptr,
       "unknown --deliver sink \"disk\": expected scheme:target (supported: stdout, file:<path>, webhook:<url>)"},
  };
  for (const Case& c : cases) {
    auto sink = output::ParseDeliverSink(c.spec);
    if (c.error) {
      ASSERT_FALSE(sink) << c.spec;
      EXPECT_EQ(sink.error().message(), c.error);
    } else {
      ASSERT_TRUE(sink) << c.spec;
      EXPECT_EQ(sink->Scheme, c.scheme);
      EXPECT_EQ(sink->Target, c.target);
    }
  }
  EXPECT_EQ(output::Deliver(cliutil::Context::Background(), "ftp", "x", "", false).message(), "unsupported deliver sink \"ftp\"");
}

TEST(Deliver, WebhookFollowsRedirectsElsewhereAndRefusesBadURLs) {
  // The webhook's own redirect to another origin is followed with the body.
  kelvrin::testing::FakeService target;
  target.Script("POST", "/in", kelvrin::testing::FakeResponse::Json(204, ""));
  kelvrin::testing::FakeService hook;
  hook.Script("POST", "/hook",
              kelvrin::testing::FakeResponse::Json(307, "").Header("Location", target.url("/in")));
  ASSERT_FALSE(output::deliverWebhook(cliutil::Context::Background(), hook.url("/hook"), "[1]", false));
  auto got = target.Requests("POST", "/in");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "[1]");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  // A space or a newline in the host or path fails while the request is built, before anything is
  // sent.
  EXPECT_EQ(output::deliverWebhook(cliutil::Context::Background(), "http://a b/x", "", false).message(),
            "building webhook request: parse \"http://a b/x\": invalid URL");
  EXPECT_EQ(output::deliverWebhook(cliutil::Context::Background(), "http://h/\nx", "", false).message().rfind("building webhook request: ", 0), 0u);
}

TEST_F(PreRunTest, GroupHandler) {
  // With no subcommand, the group prints its short help followed by a blank line.
  auto r = root->ExecuteC({"grp"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(out.str().substr(0, 9), "A group\n\n");

  out.clear();
  // A stray argument gives exit status 2, and under --json a body that lists only the visible
  // children, sorted.
  r = root->ExecuteC({"grp", "--json", "stray"});
  EXPECT_EQ(r.error.message(), "subcommand required for \"kelvrin grp\"");
  EXPECT_EQ(cmdcore::exitCodeOf(r.error), 2);
  EXPECT_EQ(out.str(), "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"alpha\",\"zeta\"]}\n");

  out.clear();
  // root holds a reference to flags, and values stay set between runs, so the flags are reset in
  // place before the next run.
  flags = cmdcore::rootFlags{};
  r = root->ExecuteC({"grp", "--dry-run", "--json"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out.str(), "");
}

TEST(Annotations, Truth) {
  command::Command c("x");
  // Values are trimmed and compared without case; "true", "yes" and "1" count as true, while "y",
  // "0", empty and a missing key count as false.
  for (const char* v : {"true", " YES ", "1", "True"}) {
    c.annotations["mcp:read-only"] = v;
    EXPECT_TRUE(command::AnnotationIsTrue(c, "mcp:read-only")) << v;
  }
  for (const char* v : {"y", "false", "", "0"}) {
    c.annotations["mcp:read-only"] = v;
    EXPECT_FALSE(command::AnnotationIsTrue(c, "mcp:read-only")) << v;
  }
  EXPECT_FALSE(command::AnnotationIsTrue(c, "absent"));
}

}  // namespace
}  // namespace kelvrin::cli

namespace kelvrin::cli {

namespace {

TEST(PrintTable, AlignsColumnsAndRefusesJSON) {
  cmdcore::rootFlags flags;
  command::Command cmd("x");
  command::StringWriter out;
  cmd.SetOut(&out);
  // Each column is padded to its widest cell plus two spaces: "nightly" is 7 characters, so NAME
  // gets 5 spaces (width 9). The last column is not padded.
  ASSERT_FALSE(flags.printTable(cmd, {"NAME", "FIELDS", "DESCRIPTION"}, {{"nightly", "2", "every night"}}));
  EXPECT_EQ(out.str(),
            "NAME     FIELDS  DESCRIPTION\n"
            "nightly  2       every night\n");
  out.clear();
  flags.asJSON = true;
  // In JSON mode the table is refused and nothing is written.
  EXPECT_EQ(flags.printTable(cmd, {"A"}, {}).message(), "use printJSON for JSON output");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kelvrin::cli

namespace kelvrin::cli {

namespace {

TEST(AgentContext, EntriesSortedHiddenIncludedSelfLeftOut) {
  command::Command root("kelvrin");
  bool b = false;
  std::string s;
  root.PersistentFlags().BoolVar(&b, "json", false, "Output as JSON");
  auto* zed = root.AddCommand(std::make_unique<command::Command>("zed <id>"));
  zed->short_help = "Z";
  zed->hidden = true;
  zed->deprecated = "gone";
  zed->annotations["mcp:read-only"] = "true";
  zed->Flags().StringVar(&s, "name", "", "");
  zed->Flags().BoolVar(&b, "all", false, "Everything");
  zed->AddCommand(std::make_unique<command::Command>("agent-context"));
  root.AddCommand(std::make_unique<command::Command>("agent-context"));
  root.AddCommand(std::make_unique<command::Command>("alpha"));
  // Children are sorted, and root's agent-context is left out while hidden zed is kept. name is
  // the first word of use, and deprecated is not emitted. Flags are sorted (all before name), an
  // empty usage and empty default are omitted, and the inherited json flag is not listed.
  EXPECT_EQ(collectAgentCommands(root).dump(),
            R"([{"name":"alpha","use":"alpha"},{"name":"zed","use":"zed <id>","short":"Z",)"
            R"("annotations":{"mcp:read-only":"true"},"flags":[{"name":"all","type":"bool","usage":"Everything",)"
            R"("default":"false"},{"name":"name","type":"string"}]}])");
}

}  // namespace
}  // namespace kelvrin::cli
