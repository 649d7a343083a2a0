// The management-apps commands on the endpoint template.
#include "internal/management/management.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/client/client.h"
#include "internal/trustedfs/read_stdin.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoint.h"
#include "internal/jsontext/json.h"
#include "internal/management/management_config.h"
#include "internal/management/management_discovery.h"
#include "internal/management/management_sanitize.h"

namespace kelvrin::management {

namespace {

// Returned instead of printing when a mutation's raw body reports a partial failure.
constexpr std::string_view kPartialFailure =
    "management mutation returned a partial failure; review its result in the dashboard";
// Returned when a mutation's body cannot be sanitised; the cause of the refusal is not shown.
constexpr std::string_view kUnreadable =
    "management mutation response was not readable; reconcile its outcome in the dashboard";

// --- reads -----------------------------------------------------------------

Result<std::string> sanitizeRead(std::string body) {
  // Every read answer is replaced by its sanitised text, and only that text goes on to be printed.
  auto clean = sanitizeManagementAppResponse(body);
  if (!clean) {
    // A number too large for the program is named, so the user knows why;
    // other refusals say no more than this.
    if (clean.error().Is(errManagementNumberOutOfRange())) {
      // Only the out-of-range refusal appends its cause message; every other refusal keeps the
      // fixed text below.
      return Error("invalid management app response: " + clean.error().Cause().message());
    }
    return Error("invalid management app response");
  }
  return std::move(*clean);
}

Result<std::string> checkGet(const endpoints::EndpointRequest& req, std::string body) {
  // Under --dry-run the target check is skipped. Otherwise a body that does not match --app-uuid
  // is refused before it is sanitised.
  if (!req.flags->dryRun && !managementAppMatchesTarget(body, req.FlagText("app-uuid"))) {
    return Error("management app response did not match the selected app");
  }
  return sanitizeRead(std::move(body));
}

// A list has no single target to match, so it is only sanitised.
Result<std::string> checkList(const endpoints::EndpointRequest&, std::string body) { return sanitizeRead(std::move(body)); }

// --- discovery ---------------------------------------------------------------

// The flag checks of discovery mode (usage errors), in their order.
Error checkDiscoveryFlags(command::Command& cmd) {
  command::FlagSet& fs = cmd.Flags();
  std::string workspace = fs.Lookup("workspace-uuid")->StringValue();
  if (!validManagementPickerID(workspace)) {
    return cmdcore::usageErr(Error(
        "workspace UUID must contain 1\u201380 letters, digits, underscores or hyphens, including at least "
        "one letter or digit"));
  }
  // Inclusive bounds: 0 and 101 are usage errors, while 1 and 100 pass.
  long long perPage = std::stoll(fs.Lookup("per-page")->ValueText());
  if (perPage < 1 || perPage > 100) return cmdcore::usageErr(Error("discovery --per-page must be between 1 and 100"));
  // Changed is true whenever --page was given, so even --all --page 1 is refused.
  if (fs.Lookup("all")->BoolValue() && fs.Changed("page")) {
    return cmdcore::usageErr(Error("--all starts at page 1 and cannot be combined with --page"));
  }
  if (std::string page = fs.Lookup("page")->StringValue(); !page.empty()) {
    std::string_view digits = page;
    // One leading sign is dropped from the view, while page keeps the original text for the check
    // below.
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    // A leading '-' fails here, so "-3" is refused while "+3" goes on. A lone "+" leaves no digits
    // and fails too.
    bool ok = !digits.empty() && page[0] != '-';
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // After leading zeros are stripped ("0012" becomes "12", "000" becomes "0"), at most 18 digits
    // remain, so stoll cannot overflow.
    ok = ok && digits.size() <= 18;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    // stoll runs only on digits that have passed every check. "12a" fails the digit loop and is
    // never parsed.
    long long v = ok ? std::stoll(std::string(digits)) : 0;
    // "+0012" ends as 12 and passes. "0" parses to 0 and fails the lower bound.
    if (!ok || v < 1 || v > kDiscoveryMaxStartPage) {
      return cmdcore::usageErr(Error("discovery --page must be a positive integer at most 1000000"));
    }
  }
  // A default Error tests false in the callers' if, so this return means every check passed.
  return Error();
}

// Either flag selects discovery; without both, list takes the template's plain read.
bool discoveryMode(command::Command& cmd) {
  command::FlagSet& fs = cmd.Flags();
  return fs.Lookup("all")->BoolValue() || fs.Lookup("with-names")->BoolValue();
}

// Prints what a discovery would cover, with complete false, and sends no request.
Error printDiscoveryDryRun(command::Command& cmd, const cmdcore::rootFlags& flags) {
  command::FlagSet& fs = cmd.Flags();
  nlohmann::ordered_json out;
  out["dry_run"] = true;
  out["complete"] = false;
  out["workspace_uuid"] = fs.Lookup("workspace-uuid")->StringValue();
  out["all"] = fs.Lookup("all")->BoolValue();
  out["with_names"] = fs.Lookup("with-names")->BoolValue();
  out["note"] = "No requests made; live discovery is required before choosing an existing app or Create new.";
  return output::printJSONFiltered(cmd.OutOrStdout(), out, flags.outputOptions(), &cmd.ErrOrStderr());
}

Error runDiscovery(endpoints::EndpointRequest& req) {
  command::Command& cmd = *req.cmd;
  // The flags are checked again here, and dry run handled, because runList reaches this path
  // through the template's run.
  if (Error err = checkDiscoveryFlags(cmd)) return err;
  if (req.flags->dryRun) return printDiscoveryDryRun(cmd, *req.flags);
  managementDiscoveryRun run;
  run.listPath = req.path;
  run.workspaceUUID = req.FlagText("workspace-uuid");
  run.all = req.FlagBool("all");
  run.withNames = req.FlagBool("with-names");
  // checkDiscoveryFlags has already bounded per-page to 1..100, so stoi always fits.
  run.pageSize = std::stoi(req.FlagText("per-page"));
  // The page text passed the digit and range checks, so this stoll cannot throw.
  if (std::string page = req.FlagText("page"); !page.empty()) run.startPage = std::stoll(page);
  const client::Client* c = req.client;
  const cliutil::Context& ctx = req.ctx();
  // The getter captures ctx by reference, so it is valid only while discoverManagementApps runs.
  // Every page request is marked paged.
  ManagementPageGetter get = [c, &ctx](std::string_view path, const client::Params& query) {
    return c->Do(ctx, {.path = std::string(path), .params = query, .paged = true});
  };
  auto [result, discoveryErr] = discoverManagementApps(ctx, get, run);
  // The collected result is printed before the discovery error is returned, so the pages fetched
  // before a failure still reach the output.
  if (Error err = printManagementAppDiscovery(cmd, *req.flags, result)) return err;
  return discoveryErr;
}

Error runList(endpoints::EndpointRequest& req) {
  // Any other list call falls through to the template read, where checkList sanitises the answer.
  if (discoveryMode(*req.cmd)) return runDiscovery(req);
  return endpoints::runEndpointRead(req);
}

// --- mutations ---------------------------------------------------------------

// The guards on a raw answer, then the template's output on the sanitised
// answer. Nothing is written back. Verify mode's no-op is shown as its
// marker alone: the request it names stays out of the output.
Error finishManagementChange(endpoints::EndpointRequest& req, const client::Response& resp) {
  if (resp.verify_noop) {
    return endpoints::finishEndpointChangeShowing(req, resp, R"({"__kelvrin_verify_synthetic__":true})");
  }
  std::string raw = resp.body();
  // The partial-failure check reads the raw body, before sanitising can change it.
  if (cmdcore::detectPartialFailure(raw)) return Error(std::string(kPartialFailure));
  auto clean = sanitizeManagementAppResponse(raw);
  // The refusal's own cause is dropped and replaced by the fixed reconcile message.
  if (!clean) return Error(std::string(kUnreadable));
  return endpoints::finishEndpointChangeShowing(req, resp, *clean);
}

Error runCreate(endpoints::EndpointRequest& req) {
  // A body-building error from the template flags is returned unchanged, and no request is sent.
  auto body = endpoints::buildEndpointBody(req);
  if (!body) return body.error();
  client::Response resp =
      req.client->Do(req.ctx(), {.method = "POST", .path = req.path, .body = *body});
  if (resp.err) return cmdcore::classifyAPIError(resp.err, req.flags);
  return finishManagementChange(req, resp);
}

Error runDelete(endpoints::EndpointRequest& req) {
  client::Response resp = req.client->Do(req.ctx(), {.method = "DELETE", .path = req.path});
  // Deletes use their own error classification; the other mutations use classifyAPIError.
  if (resp.err) return cmdcore::classifyDeleteError(resp.err, req.flags);
  return finishManagementChange(req, resp);
}

// The body comes from --stdin when that flag is set, otherwise from --body-json when it is
// non-empty, otherwise it stays {}.
Error runUpdateConfig(endpoints::EndpointRequest& req) {
  nlohmann::json body = nlohmann::json::object();
  if (req.FlagBool("stdin")) {
    auto raw = trustedfs::ReadStdin();
    if (!raw) return Error::Wrap("reading stdin", raw.error());
    auto parsed = parseConfigPatchBody(*raw);
    if (!parsed) return Error::Wrap("parsing stdin JSON", parsed.error());
    body = std::move(*parsed);
  } else if (std::string text = req.FlagText("body-json"); !text.empty()) {
    auto parsed = parseConfigPatchBody(text);
    if (!parsed) return Error::Wrap("parsing --body-json", parsed.error());
    body = std::move(*parsed);
  }
  // The token check runs on whichever body was chosen, including {}, and reports a usage error
  // before any request.
  if (Error err = rejectReadOnlyManagementConfigPatch(body)) return cmdcore::usageErr(err);
  client::Response resp = req.client->Do(
      req.ctx(), {.method = "PATCH", .path = req.path, .body = client::Body::FromJson(body)});
  if (resp.err) return cmdcore::classifyAPIError(resp.err, req.flags);
  return finishManagementChange(req, resp);
}

std::unique_ptr<command::Command> managementCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const endpoints::EndpointDef* def = findManagementAppsEndpoint(name);
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return endpoints::newEndpointCmd(*def, flags);
}

}  // namespace

// No row writes answers back. Get has no run of its own and uses the template run with checkGet.
// List pairs its run with checkList for the plain read path.
const endpoints::EndpointHooks kManagementCreateHooks{.run = runCreate, .write_back = false};
const endpoints::EndpointHooks kManagementDeleteHooks{.run = runDelete, .write_back = false};
const endpoints::EndpointHooks kManagementGetHooks{.check_read = checkGet, .write_back = false};
const endpoints::EndpointHooks kManagementListHooks{.run = runList, .check_read = checkList, .write_back = false};
const endpoints::EndpointHooks kManagementUpdateConfigHooks{.run = runUpdateConfig, .write_back = false};

std::unique_ptr<command::Command> newManagementAppsCreateCmd(cmdcore::rootFlags& f) { return managementCmd("create", f); }
std::unique_ptr<command::Command> newManagementAppsDeleteCmd(cmdcore::rootFlags& f) { return managementCmd("delete", f); }
std::unique_ptr<command::Command> newManagementAppsGetCmd(cmdcore::rootFlags& f) { return managementCmd("get", f); }
std::unique_ptr<command::Command> newManagementAppsUpdateConfigCmd(cmdcore::rootFlags& f) {
  return managementCmd("update-config", f);
}

std::unique_ptr<command::Command> newManagementAppsListCmd(cmdcore::rootFlags& flags) {
  auto cmd = managementCmd("list", flags);
  if (cmd == nullptr) return cmd;
  // Discovery checks its flags once the template's checks (input given,
  // --workspace-uuid set; none applies under --dry-run) would pass, and
  // before any client is built; a discovery dry run answers right there.
  cmdcore::rootFlags* fp = &flags;
  // The wrapper keeps the template's run and holds a pointer to the root flags, which must outlive
  // the command.
  cmd->run = [inner = std::move(cmd->run), fp](command::Command& c, const std::vector<std::string>& args) {
    if (discoveryMode(c)) {
      // Mirrors the template's own checks. When they would fail, inner runs so the template
      // reports its usual error, not a discovery one.
      bool templateChecksPass =
          fp->dryRun || ((c.Flags().NFlag() > 0 || !args.empty()) && c.Flags().Changed("workspace-uuid"));
      if (templateChecksPass) {
        if (Error err = checkDiscoveryFlags(c)) return err;
        // A discovery dry run answers here, without calling inner.
        if (fp->dryRun) return printDiscoveryDryRun(c, *fp);
      }
    }
    return inner(c, args);
  };
  return cmd;
}

// Subcommands are added in this order under the endpoint group.
std::unique_ptr<command::Command> newManagementAppsCmd(cmdcore::rootFlags& flags) {
  auto group =
      endpoints::newEndpointGroupCmd("management-apps", "Management API workspace app lifecycle and configuration", flags);
  group->AddCommand(newManagementAppsCreateCmd(flags));
  group->AddCommand(newManagementAppsDeleteCmd(flags));
  group->AddCommand(newManagementAppsGetCmd(flags));
  group->AddCommand(newManagementAppsConfigFieldsCmd(flags));
  group->AddCommand(newManagementAppsListCmd(flags));
  group->AddCommand(newManagementAppsUpdateConfigCmd(flags));
  return group;
}

}  // namespace kelvrin::management
