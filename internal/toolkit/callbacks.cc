// The `callbacks` group and its guidance commands that build their payload
// when they run.
#include "internal/toolkit/callbacks.h"

#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/endpoints/callbacks_api.h"
#include "internal/toolkit/callback_sign.h"
#include "internal/toolkit/callback_url.h"
#include "internal/toolkit/cbtemplate.h"
#include "internal/toolkit/endpoints_const.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::toolkit {

namespace {

using Args = std::vector<std::string>;

// Attached to the generated test-url command as its usage example, including the two leading
// spaces of indentation.
constexpr std::string_view kTestURLExample =
    "  kelvrin callbacks test-url --url https://example.com/callback --dry-run";

}  // namespace

// nlohmann::json keeps object keys sorted, so the five categories print alphabetically (ban first)
// whatever the order written here.
nlohmann::json callbackParamsByCategory() {
  return nlohmann::json::object({
      {"mandatory", nlohmann::json::array({"[%USER:UID%]", "[%TX%]", "[%VALUE:CURRENCY%]", "[%VALUE:USD%]", "hash"})},
      {"general", nlohmann::json::array({"[%REF%]", "[%ACTIVITY:TYPE%]", "[%ACTIVITY_NAME%]"})},
      {"offer", nlohmann::json::array({"offer_id", "task_id", "offer_state"})},
      {"survey", nlohmann::json::array({"TYPE", "[%SURVEY:ID%]", "[%SURVEY:LOI%]", "[%SURVEY:REASON%]"})},
      {"ban", nlohmann::json::array({"[%BAN:TYPE%]", "[%BAN:STATUS%]", "[%BAN:REASON%]", "[%BAN:UNTIL%]"})},
  });
}

std::unique_ptr<command::Command> newNovelCallbacksParamsListCmd(cmdcore::rootFlags& flags) {
  auto cmd = newStringListCmd(flags, "params-list", "List callback macro parameters by category",
                              nlohmann::json::object());
  // The flag value lives in a shared_ptr that the run lambda also holds, so the string StringVar
  // writes into stays alive for as long as the command does.
  auto category = std::make_shared<std::string>();
  cmd->Flags().StringVar(category.get(), "category", "",
                         "Parameter category: mandatory, general, offer, survey, or ban");
  // A raw pointer to the caller's flags: the rootFlags passed in must outlive the returned
  // command.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, category](command::Command& c, const Args&) -> Error {
    nlohmann::json table = callbackParamsByCategory();
    // With no --category the whole table is emitted under "parameters".
    if (category->empty()) return emitHelper(c, *fp, {{"parameters", table}});
    // The category is looked up exactly, so "Survey" is unknown. JSON output then carries null,
    // while text output shows an empty list.
    auto it = table.find(*category);
    nlohmann::json list;  // null: an unknown category is no error
    if (it != table.end()) {
      list = *it;
    } else if (!fp->asJSON) {
      list = nlohmann::json::array();  // a person sees an empty list
    }
    return emitHelper(c, *fp, {{"category", *category}, {"parameters", list}});
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelCallbacksCustomParamsCmd(cmdcore::rootFlags& flags) {
  auto cmd = newStringListCmd(flags, "custom-params",
                              "Explain iframe custom query parameter passthrough to callbacks",
                              nlohmann::json::object());
  auto param = std::make_shared<std::string>();
  cmd->Flags().StringVar(param.get(), "param", "", "Example custom key=value parameter");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, param](command::Command& c, const Args&) -> Error {
    // The parameter is inserted verbatim with no escaping, so "--param 'a b&c=d'" appears as
    // "...&a b&c=d" in the example URL; an empty value falls back to "campaign=spring".
    std::string p = param->empty() ? "campaign=spring" : *param;
    helperPayload payload = {
        {"opening_url_example", std::string(kOfferwallOrigin) + "/?token=YOUR_TOKEN&uid=USERID&" + p},
        {"callback_note", "Kelvrin returns custom iframe query parameters in callbacks."},
        {"text", "Add custom key=value query parameters to the iframe URL; Kelvrin returns them in callbacks."},
    };
    return emitHelper(c, *fp, payload);
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelCallbacksAdvancedSchemaCmd(cmdcore::rootFlags& flags) {
  auto cmd = newStringListCmd(flags, "advanced-schema", "Show advanced callback schema for a demand type",
                              nlohmann::json::object());
  auto type = std::make_shared<std::string>();
  cmd->Flags().StringVar(type.get(), "type", "offer", "Advanced callback type");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, type](command::Command& c, const Args&) -> Error {
    // An explicit empty --type also falls back to "offer". The type is only echoed back; the
    // fields and text are the same for every type.
    std::string t = type->empty() ? "offer" : *type;
    helperPayload payload = {
        {"type", t},
        {"recommended_fields", nlohmann::json::array({"UID", "TX", "VAL", "RAW", "TYPE", "hash"})},
        {"text", "Advanced callbacks can be scoped by offer, survey, ban, leaderboard, or promotion type."},
    };
    return emitHelper(c, *fp, payload);
  };
  return cmd;
}

std::unique_ptr<command::Command> simpleURLTemplateCmd(std::string name, std::string description,
                                                       cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>(name);
  cmd->short_help = std::move(description);
  cmd->annotations["mcp:read-only"] = "true";
  auto url = std::make_shared<std::string>();
  cmd->Flags().StringVar(url.get(), "url", "", "Publisher callback endpoint URL");
  // Only these two names produce a URL; all other names share the flag and help but refuse at run
  // time.
  bool working = name == "general-template" || name == "reconciliation-template";
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, url, working](command::Command& c, const Args&) -> Error {
    // The --url check comes first, so a missing URL is a usage error (status 2) for every name,
    // including the unverified ones.
    if (url->empty()) return cmdcore::usageErr(Error("--url is required"));
    // Unverified recipes fail with status 1 before the URL is read, so even "not a url" reaches
    // this message.
    if (!working) {
      return Error(
          "HUMAN_ACTION_REQUIRED: this advanced callback recipe is not verified for V1; use the general "
          "reward/reconciliation recipe");
    }
    // Uses the "default" demand with no app token and no custom pairs; the builder's usage error
    // (status 2) is returned unchanged, for example for plain HTTP to a non-localhost host.
    auto built = buildCallbackTemplateURL(*url, "default", false, {});
    if (!built) return built.error();
    // "url" and "text" carry the same string; "registered" is false because nothing is sent
    // anywhere.
    return emitHelper(c, *fp, {{"url", *built}, {"registered", false}, {"text", *built}});
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelCallbacksCmd(cmdcore::rootFlags& flags) {
  auto group = std::make_unique<command::Command>("callbacks");
  // The help text names only endpoint-template, although the group holds 23 subcommands.
  group->short_help = "callbacks subcommands: endpoint-template";
  group->annotations["mcp:read-only"] = "true";
  // Running the group without a subcommand is handled by the shared parent handler, which the
  // tests show prints the list of subcommands (status 0), or a JSON error with status 2 under
  // --json.
  group->run = cmdcore::parentNoSubcommandRunE(&flags);

  // The lambda captures flags by reference; it is only called inside this function, while the
  // reference is still valid.
  auto leaf = [&flags](std::string_view name) { return newFixedLeafCmd(flags, "callbacks", name); };
  group->AddCommand(leaf("overview"));
  {
    // The example is set before the move into the group, because testURL is empty afterwards.
    auto testURL = endpoints::newCallbacksApiTestUrlCmd(flags);
    testURL->example = std::string(kTestURLExample);
    group->AddCommand(std::move(testURL));
  }
  // Registration order is the order users and tests see; callbacks_test pins it, so a new
  // subcommand must be added there too.
  group->AddCommand(newNovelCallbacksSetURLCmd(flags));
  group->AddCommand(newNovelCallbacksGetURLCmd(flags));
  group->AddCommand(newNovelCallbacksEndpointTemplateCmd(flags));
  group->AddCommand(newNovelCallbacksVerifyHashCmd(flags));
  group->AddCommand(newNovelCallbacksSignExampleCmd(flags));
  group->AddCommand(newNovelCallbacksParamsListCmd(flags));
  group->AddCommand(leaf("test-checklist"));
  group->AddCommand(newNovelCallbacksCustomParamsCmd(flags));
  group->AddCommand(simpleURLTemplateCmd("general-template", "Generate a general reward callback template", flags));
  group->AddCommand(simpleURLTemplateCmd("reconciliation-template",
                                         "Generate a reconciliation-aware callback template", flags));
  group->AddCommand(leaf("reconciliation-checklist"));
  group->AddCommand(leaf("advanced-checklist"));
  group->AddCommand(newNovelCallbacksAdvancedSchemaCmd(flags));
  group->AddCommand(simpleURLTemplateCmd("offer-template", "Generate an offer callback template", flags));
  group->AddCommand(leaf("offer-states"));
  group->AddCommand(
      simpleURLTemplateCmd("offer-blocked-click-template", "Generate a blocked-click callback template", flags));
  group->AddCommand(leaf("offer-validate-event"));
  group->AddCommand(simpleURLTemplateCmd("survey-template", "Generate a survey callback template", flags));
  group->AddCommand(leaf("survey-states"));
  group->AddCommand(simpleURLTemplateCmd("ban-template", "Generate a ban callback template", flags));
  group->AddCommand(leaf("ban-statuses"));
  return group;
}

}  // namespace kelvrin::toolkit
