/*
 * Builds the kelvrin command tree and runs one invocation of it. newRootCmd binds every persistent
 * option to a shared rootFlags, installs preRun to run before whichever command is chosen, and
 * registers most children lazily. preRun works in a fixed order: check --base-url, set up
 * --deliver, apply --profile, fill --agent defaults, then check --data-source. Execute owns the
 * rootFlags for the whole run; after parsing, a failure naming an unknown flag gets a closest-name
 * hint, and a successful run with a non-stdout sink has its captured output delivered. Every
 * return path of Execute calls runAutoUpdate first.
 */
#include "internal/cli/root.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/profiles.h"
#include "internal/cli/update.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/errors.h"
#include "internal/config/config.h"
#include "internal/endpoints/apps.h"
#include "internal/endpoints/callbacks_api.h"
#include "internal/endpoints/gdpr.h"
#include "internal/endpoints/offers.h"
#include "internal/endpoints/publisher.h"
#include "internal/endpoints/reports.h"
#include "internal/endpoints/rewards.h"
#include "internal/endpoints/surveys.h"
#include "internal/endpoints/users.h"
#include "internal/localdata/analytics.h"
#include "internal/localdata/import.h"
#include "internal/localdata/search.h"
#include "internal/localdata/sync.h"
#include "internal/localdata/tail.h"
#include "internal/localdata/workflow.h"
#include "internal/management/management.h"
#include "internal/output/deliver.h"
#include "internal/setup/auth.h"
#include "internal/setup/credentials.h"
#include "internal/setup/doctor.h"
#include "internal/setup/feedback.h"
#include "internal/setup/setup.h"
#include "internal/setup/skill.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/callbacks.h"
#include "internal/toolkit/iframe.h"
#include "internal/toolkit/snippets.h"
#include "internal/toolkit/streak.h"

namespace kelvrin::cli {

namespace {

using namespace std::chrono_literals;

// Serves both as the short help and as the first line of the long help below.
constexpr const char* kShort =
    "Kelvrin CLI \u2014 Build and verify Kelvrin publisher integrations from one agent-ready CLI.";

// Each option writes straight into a field of f; the parser fills them, then preRun and the
// commands read them. Defaults worth knowing: timeout 60s, max-age 30min, data-source "auto".
void addPersistentFlags(command::FlagSet& pf, cmdcore::rootFlags& f) {
  pf.BoolVar(&f.asJSON, "json", false, "Output as JSON");
  pf.BoolVar(&f.compact, "compact", false,
             "Return only key fields (id, name, status, timestamps) for minimal token usage");
  pf.BoolVar(&f.csv, "csv", false, "Output as CSV (table and array responses)");
  pf.BoolVar(&f.plain, "plain", false, "Output as plain tab-separated text");
  pf.BoolVar(&f.quiet, "quiet", false, "Bare output, one value per line");
  pf.StringVar(&f.configPath, "config", "", "Config file path");
  pf.StringVar(&f.baseURL, "base-url", "", "Override the API base URL");
  pf.DurationVar(&f.timeout, "timeout", 60s, "Request timeout");
  pf.BoolVar(&f.dryRun, "dry-run", false, "Show request without sending");
  pf.BoolVar(&f.noCache, "no-cache", false, "Bypass response cache");
  pf.BoolVar(&f.noInput, "no-input", false, "Disable all interactive prompts (for CI/agents)");
  pf.BoolVar(&f.idempotent, "idempotent", false, "Treat already-existing create results as a successful no-op");
  pf.BoolVar(&f.ignoreMissing, "ignore-missing", false, "Treat missing delete targets as a successful no-op");
  pf.StringVar(&f.selectFields, "select", "",
               "Comma-separated fields to include in output (e.g. --select id,name,status)");
  pf.BoolVar(&f.yes, "yes", false, "Skip confirmation prompts (for agents and scripts)");
  pf.BoolVar(&f.noColor, "no-color", false, "Disable colored output");
  pf.BoolVar(&f.humanFriendly, "human-friendly", false, "Enable colored output and rich formatting");
  pf.BoolVar(&f.agent, "agent", false,
             "Set all agent-friendly defaults (--json --compact --no-input --no-color --yes)");
  pf.BoolVar(&f.allowPartialFailure, "allow-partial-failure", false,
             "Downgrade response-body partial-failure (e.g. partialFailureError) to a warning instead of a "
             "non-zero exit");
  pf.StringVar(&f.dataSource, "data-source", "auto",
               "Data source for read commands: auto (live with local fallback), live (API only), local "
               "(synced data only)");
  pf.DurationVar(&f.maxAge, "max-age", 30min,
                 "Maximum acceptable age of local-store data before a stderr hint suggests sync; 0 disables");
  pf.StringVar(&f.profileName, "profile", "", "Apply values from a saved profile (see 'kelvrin profile list')");
  pf.StringVar(&f.deliverSpec, "deliver", "",
               "Route output to a sink: stdout (default), file:<path>, webhook:<url>");
  pf.Float64Var(&f.rateLimit, "rate-limit", 0, "Max requests per second (0 to disable)");
}

// Runs before every command, with the command about to run.
Error preRun(cmdcore::rootFlags& f, command::Command& cmd) {
  // The trimmed copy is kept apart from baseURL, which stays exactly as typed; the error below
  // quotes a trimmed form of the original.
  f.baseURLOverride = std::string(strings::TrimSpace(f.baseURL));
  // The user's own value: a line break or other control character inside
  // it is a mistake on the command line, not a failure of the service.
  for (char c : f.baseURLOverride) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      f.baseURLOverride.clear();
      return cmdcore::usageErr(Error("invalid --base-url " + textfmt::Quote(strings::TrimSpace(f.baseURL)) +
                            ": it holds a control character (a line break or tab, say)"));
    }
  }

  // An empty scheme or "stdout" changes nothing. Any other scheme tees the command's output to
  // stdout and to a buffer, which Execute delivers only after the command succeeds.
  if (!f.deliverSpec.empty()) {
    auto sink = output::ParseDeliverSink(f.deliverSpec);
    if (!sink) return sink.error();
    f.deliverSink = *sink;
    if (!sink->Scheme.empty() && sink->Scheme != "stdout") {
      f.deliverBuf = std::make_shared<command::StringWriter>();
      f.deliverTee = std::make_shared<output::TeeWriter>(command::Stdout(), *f.deliverBuf);
      cmd.SetOut(f.deliverTee.get());
    }
  }

  // Applied after the deliver setup and before the agent defaults, so a profile may itself set
  // --agent and still have it take effect below. A store that cannot be read stops the run.
  if (!f.profileName.empty()) {
    auto profile = GetProfile(f.profileName, f.env);
    if (!profile) return profile.error();
    if (!*profile) {
      // The names come from a second read of the store; they are joined with ", " in byte order,
      // e.g. "daily, nightly".
      std::vector<std::string> names = ListProfileNames(f.env);
      if (!names.empty()) {
        std::string joined;
        for (size_t i = 0; i < names.size(); i++) joined += (i > 0 ? ", " : "") + names[i];
        return Error("profile " + textfmt::Quote(f.profileName) + " not found; available: " + joined);
      }
      return Error("profile " + textfmt::Quote(f.profileName) +
                   " not found (no profiles saved yet; run '" + cmd.Root()->Name() +
                   " profile save <name> --<flag> <value>')");
    }
    // Only flags not given on the command line are set, so explicit flags win over the profile.
    if (Error err = ApplyProfileToFlags(cmd, *profile)) return err;
  }

  // Each default is skipped only when the flag was given explicitly. Profile values do not count
  // as given, so with --agent a profile value such as json=false is still turned to true.
  if (f.agent) {
    command::FlagSet& flags = cmd.Flags();
    if (!flags.Changed("json")) f.asJSON = true;
    if (!flags.Changed("compact")) f.compact = true;
    if (!flags.Changed("no-input")) f.noInput = true;
    if (!flags.Changed("yes")) f.yes = true;
    if (!flags.Changed("no-color")) f.noColor = true;
  }

  // Checked last, so a value supplied by a profile is validated too.
  if (f.dataSource != "auto" && f.dataSource != "live" && f.dataSource != "local") {
    return Error("invalid --data-source value " + textfmt::Quote(f.dataSource) +
                 ": must be auto, live, or local");
  }
  return Error();
}

}  // namespace

// The returned tree holds pointers into flags, so flags must outlive it.
std::unique_ptr<command::Command> newRootCmd(cmdcore::rootFlags& flags) {
  auto root = std::make_unique<command::Command>("kelvrin");
  root->short_help = kShort;
  root->long_help =
      std::string(kShort) +
      "\n\nHighlights (not in the official API docs):\n"
      "  \u2022 setup checklist   Walk through the dashboard, placement, token, iframe, and callback setup path.\n"
      "  \u2022 iframe validate-params   Catch invalid iframe opening parameters before an embed ships.\n"
      "  \u2022 callbacks endpoint-template   Generate a server handler that verifies hashes and deduplicates "
      "transactions.\n"
      "  \u2022 widgets show-snippet   Generate Kelvrin widget SDK snippets for web apps.\n"
      "  \u2022 streak callback-template   Generate promotion callback templates for 7-Day Streak rewards.\n"
      "\nAgent mode: add --agent to any command for JSON output + non-interactive mode.\n"
      "Health check: run 'kelvrin doctor' to verify credentials and connectivity.\n"
      "See README.md or the bundled SKILL.md for recipes.";
  // Errors are reported without the usage text; a usage hint is added only by the flag suggestion
  // in Execute.
  root->silence_usage = true;
  root->version = std::string(buildinfo::Version());
  root->version_template = "kelvrin {{ .Version }}\n";
  addPersistentFlags(root->PersistentFlags(), flags);
  cmdcore::rootFlags* fp = &flags;
  // preRun receives the command that is about to run, so the deliver tee and the agent defaults
  // act on that command's flags and output.
  root->persistent_pre_run = [fp](command::Command& cmd, const std::vector<std::string>&) {
    return preRun(*fp, cmd);
  };

  // Children in the order the agent description and the MCP mirror walk them.
  // Each is made when a run first needs it (the parser steps into it, or
  // help, completion or a walk of the tree looks at the children), so a run
  // pays only for the commands it uses; the name given is the command's own.
  auto add = [&root, fp](std::string name, std::unique_ptr<command::Command> (*make)(cmdcore::rootFlags&)) {
    // The factory keeps make and fp and builds the child only when it is first needed; the name
    // must match the child's own name.
    root->AddLazyCommand(std::move(name), [make, fp] { return make(*fp); });
  };
  add("apps", endpoints::newAppsCmd);
  add("callbacks-api", endpoints::newCallbacksApiCmd);
  add("gdpr", endpoints::newGdprCmd);
  add("management-apps", management::newManagementAppsCmd);
  add("offers", endpoints::newOffersCmd);
  add("publisher-users", endpoints::newPublisherUsersCmd);
  add("reports", endpoints::newReportsCmd);
  add("rewards", endpoints::newRewardsCmd);
  add("surveys", endpoints::newSurveysCmd);
  add("users", endpoints::newUsersCmd);
  add("doctor", setup::newDoctorCmd);
  add("auth", setup::newAuthCmd);
  add("login", setup::newLoginCmd);
  add("logout", setup::newLogoutCmd);
  add("whoami", setup::newWhoamiCmd);
  // Built eagerly, unlike its neighbours, because it takes the root itself and the environment
  // instead of rootFlags.
  root->AddCommand(newAgentContextCmd(*root, flags.env));
  add("profile", newProfileCmd);
  add("feedback", setup::newFeedbackCmd);
  add("which", newWhichCmd);
  add("import", localdata::newImportCmd);
  add("search", localdata::newSearchCmd);
  add("sync", localdata::newSyncCmd);
  add("tail", localdata::newTailCmd);
  add("analytics", localdata::newAnalyticsCmd);
  add("workflow", localdata::newWorkflowCmd);
  add("callbacks", toolkit::newNovelCallbacksCmd);
  add("iframe", toolkit::newNovelIframeCmd);
  add("setup", setup::newNovelSetupCmd);
  add("streak", toolkit::newNovelStreakCmd);
  add("widgets", toolkit::newNovelWidgetsCmd);
  add("webview", toolkit::newNovelWebviewCmd);
  add("leaderboard", toolkit::newNovelLeaderboardCmd);
  add("api", newAPICmd);
  add("publisher-offers", endpoints::newPublisherOffersPromotedCmd);
  add("skill", setup::newSkillCmd);
  add("update", newUpdateCmd);
  // version and uninstall are also added eagerly, after all the lazy children.
  root->AddCommand(newVersionCmd());
  root->AddCommand(newUninstallCmd(flags));
  return root;
}

// Kept as a named wrapper so suggestFlag reads as a distance check; the metric is textfmt's.
int levenshteinDistance(std::string_view a, std::string_view b) { return textfmt::EditDistance(a, b); }

// Only distances below 4 are accepted, and only when 5·d ≤ 2·length of the typed text: five typed
// characters allow up to 2 edits, four allow 1, two or fewer allow none. The strict < keeps the
// first of equally close names in sorted order.
std::string suggestFlag(std::string_view typed, command::Command& cmd) {
  while (!typed.empty() && typed[0] == '-') typed.remove_prefix(1);
  int best = 4;
  std::string suggestion;
  auto visit = [&](command::FlagSet& set) {
    for (command::Flag* f : set.Sorted()) {
      int d = levenshteinDistance(typed, f->name());
      if (d < best && 5 * d <= 2 * static_cast<int>(typed.size())) {
        best = d;
        suggestion = f->name();
      }
    }
  };
  // Merges persistent flags so that inherited ones can be looked up. Execute passes the root, so
  // the candidates are the root's own and inherited flags.
  cmd.MergePersistentFlags();
  visit(cmd.Flags());
  visit(cmd.InheritedFlags());
  return suggestion;
}

// The rootFlags live on this frame for the whole run; every command and the delivery read them.
Error Execute(const std::vector<std::string>& args, const base::Environment& env) {
  printAutoUpdateDeprecation(command::Stderr(), env);
  cmdcore::rootFlags flags;
  flags.env = env;
  std::unique_ptr<command::Command> root = newRootCmd(flags);
  command::Command::Outcome outcome = root->ExecuteC(args);
  Error err = outcome.error;

  if (err) {
    const std::string& msg = err.message();
    static constexpr std::string_view kUnknown = "unknown flag: ";
    // The typed text is whatever follows "unknown flag: ". When that marker is missing the text is
    // empty, and no name can pass the length rule, so no hint is given.
    if (msg.find("unknown flag") != std::string::npos) {
      size_t at = msg.find(kUnknown);
      std::string_view typed = at == std::string::npos ? std::string_view()
                                                       : strings::TrimSpace(std::string_view(msg).substr(at + kUnknown.size()));
      std::string hint = suggestFlag(typed, *root);
      if (!hint.empty()) {
        (void)command::Stderr().Write("hint: did you mean --" + hint + "?\n");
        // The hint is both printed now and appended to the returned error, so it also appears
        // wherever the error is shown later.
        err = textfmt::ErrorMessage().Cause(err).Own("\nhint: did you mean --" + hint + "?").Build();
      }
    }
  } else if (flags.deliverBuf) {
    // Reached only when the run succeeded and preRun set up a buffer, which happens only for a
    // sink other than stdout.
    const output::DeliverSink& sink = flags.deliverSink;
    Error derr;
    {
      // The delivery is the last step of the run: Ctrl-C stops its post,
      // and the process then ends by that signal here.
      cliutil::RunContext run;
      // Everything the command wrote is sent in one piece, together with the compact setting and
      // any SSL_CERT_FILE from the environment.
      derr = output::Deliver(run.ctx(), sink.Scheme, sink.Target, flags.deliverBuf->str(), flags.compact,
                             flags.env.Get("SSL_CERT_FILE"));
      // An interrupted delivery prints no warning, so Ctrl-C does not add a failure notice.
      if (derr && !run.signal()) {
        command::Writer& errw = command::Stderr();
        // The target is the user's text: on a terminal its line feeds show
        // escaped, so it cannot start a line of its own.
        (void)errw.Write("warning: deliver to " + sink.Scheme + ":" + command::Outside(sink.Target) +
                         " failed: " + textfmt::ErrorText(derr, errw.terminal()) + "\n");
      }
    }
    // A failed delivery makes the run fail even though the command succeeded; auto-update still
    // runs before returning.
    if (derr) {
      runAutoUpdate(env);
      return derr;
    }
  }

  // Parser texts become usage errors; an error that already carries its
  // status (a command's own "required flag" check may be a plain failure)
  // keeps it.
  if (err && err.As<cmdcore::cliError>() == nullptr && cmdcore::isCommandUsageError(err)) err = cmdcore::usageErr(err);
  // Both exit paths call runAutoUpdate, after the run and any delivery have finished.
  runAutoUpdate(env);
  return err;
}

}  // namespace kelvrin::cli
