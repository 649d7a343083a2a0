/*
 * Produces the output of the toolkit's helper commands and holds a fixed table of reference
 * payloads for the callbacks, iframe, webview, widgets, streak and setup helpers. emitHelper is
 * the single printing path: the whole JSON payload under --json or agent mode, otherwise the
 * payload's text alone or one key: value line per key. newStringListCmd wraps a given payload in a
 * read-only command. newFixedLeafCmd finds a table row by group and name and builds the same kind
 * of command sharing that row's payload. The table is built once, on first use, and lives for the
 * rest of the program.
 */
#include "internal/toolkit/helper_payload.h"

#include <nlohmann/json.hpp>

#include "internal/cmdcore/flags.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/endpoints_const.h"

namespace kelvrin::toolkit {

Error emitHelper(command::Command& cmd, const cmdcore::rootFlags& flags, const helperPayload& payload) {
  // Agent mode prints JSON just as --json does, so every key is shown, not only "text".
  if (flags.asJSON || flags.agent) return flags.printJSON(cmd, payload);

  command::Writer& out = cmd.OutOrStdout();
  // A payload that is not an object prints nothing in text mode and still returns success.
  if (payload.is_object()) {
    auto text = payload.find("text");
    // A non-empty string "text" is printed alone with one newline; every other key is left out. An
    // empty or non-string text falls through to the key listing.
    if (text != payload.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      (void)out.Write(text->get_ref<const std::string&>() + "\n");
      return Error();
    }
    // nlohmann::json keeps object keys in byte order.
    command::Text lines;
    // Each value is formatted by textfmt::Generic and passed through command::Outside before its
    // key and a colon are put in front.
    for (const auto& [key, value] : payload.items()) lines += key + ": " + command::Outside(textfmt::Generic(value)) + "\n";
    (void)out.Write(lines);
  }
  return Error();
}

// Arguments are accepted and ignored, and the command is marked read-only for MCP.
std::unique_ptr<command::Command> newStringListCmd(cmdcore::rootFlags& flags, std::string name,
                                                   std::string description, helperPayload payload) {
  auto cmd = std::make_unique<command::Command>(std::move(name));
  cmd->short_help = std::move(description);
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::ArbitraryArgs();
  // The payload is moved once into a const shared object, so each run prints the same payload
  // without copying it.
  auto fixed = std::make_shared<const helperPayload>(std::move(payload));
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, fixed](command::Command& c, const std::vector<std::string>&) -> Error {
    return emitHelper(c, *fp, *fixed);
  };
  return cmd;
}

namespace {

using J = nlohmann::json;

// Wraps a payload into a table row. The payload is held by a const shared_ptr so commands built
// from the row can share it.
fixedLeafSpec leaf(std::string group, std::string name, std::string description, J payload) {
  return fixedLeafSpec{std::move(group), std::move(name), std::move(description),
                       std::make_shared<const helperPayload>(std::move(payload))};
}

std::vector<fixedLeafSpec> buildFixedLeafTable() {
  const std::string host(kOfferwallHost);
  const std::string sdk(kWebSDKAssetOrigin);
  // One string serves as both the "html" and "text" values, so text mode prints exactly the two
  // tags.
  const std::string installSnippet = "<link rel=\"stylesheet\" href=\"" + sdk +
                                     "/kelvrin-sdk-v1.0.0.css\">\n<script src=\"" + sdk +
                                     "/kelvrin-sdk-v1.0.0.js\"></script>";
  std::vector<fixedLeafSpec> t;
  // Row order is lookup order. If a group and name pair appeared twice, findFixedLeaf would return
  // the first.
  t.push_back(leaf(
      "callbacks", "overview", "Explain callback types and delivery behavior",
      {{"types", {"general reward", "offer", "survey", "ban", "promotion"}},
       {"retry_delays_seconds", {1, 4, 9, 16, 25, 60, 120, 300, 300, 300}},
       {"text",
        "Kelvrin sends GET callbacks for reward, offer, survey, ban, and promotion events; use TX for dedupe "
        "and verify hash with the App Secret."}}));
  t.push_back(leaf("callbacks", "test-checklist", "Show callback tester checklist and GET/debug behavior",
                   {{"text",
                     "Use Dashboard \u2192 app Integration \u2192 Open Callback tester. Verify signatures before "
                     "handling debug=true. Signed debug deliveries use isolated receipts and never change real "
                     "balances; a 200 response alone is insufficient evidence."}}));
  t.push_back(leaf("callbacks", "reconciliation-checklist",
                   "Show how to match reconciliations to original transactions",
                   {{"text",
                     "Use [%REF%] to match reconciliations to the original transaction and [%ACTIVITY:TYPE%] to "
                     "distinguish COMPLETE from RECONCILIATION."}}));
  t.push_back(leaf("callbacks", "advanced-checklist", "Show advanced callback setup checklist",
                   {{"text",
                     "Use advanced callbacks only when separate state-specific postbacks are needed; otherwise "
                     "prefer the general reward callback."}}));
  t.push_back(leaf("callbacks", "offer-states", "List offer callback states and transitions",
                   {{"states", {"COMPLETED", "PENDING", "RECONCILED"}},
                    {"reward_rule", "Reward users only for COMPLETED callbacks."},
                    {"text",
                     "Offer states: COMPLETED, PENDING, RECONCILED. Reward only COMPLETED callbacks and dedupe by "
                     "TX."}}));
  t.push_back(leaf("callbacks", "offer-validate-event", "Validate an offer callback event before rewarding",
                   {{"text",
                     "Reward only offer_state=COMPLETED callbacks; treat PENDING and RECONCILED as non-rewarding "
                     "until final state is known."}}));
  t.push_back(leaf("callbacks", "survey-states", "List survey callback states",
                   {{"states", {"SCREENOUT", "RECONCILIATION", "START_BONUS", "COMPLETE"}},
                    {"text",
                     "Survey states: SCREENOUT, RECONCILIATION, START_BONUS, COMPLETE. Use REF to match "
                     "reconciliation to the original transaction."}}));
  t.push_back(leaf("callbacks", "ban-statuses", "List ban callback statuses and demand types",
                   {{"types", {"surveys", "offers"}},
                    {"statuses", {"active", "banned", "shadow_ban", "review", "on_hold"}},
                    {"text", "Ban types: surveys, offers. Statuses: active, banned, shadow_ban, review, on_hold."}}));
  t.push_back(leaf(
      "iframe", "params-list", "List mandatory, cosmetic, and other opening parameters",
      {{"mandatory", {"uid", "token"}},
       {"cosmetic",
        {"currency", "custom_logo_url", "navigation_color", "background_color", "interaction_color",
         "survey_icon_color", "theme"}},
       {"other",
        {"hash", "display_mode", "os", "sdk", "in_app", "username", "offer-id", "maid", "maid_type",
         "custom key=value parameters"}},
       {"text",
        "Mandatory: uid, token. Cosmetic: currency, custom_logo_url, colors, theme. Other: hash, display_mode, "
        "os, sdk, in_app, username, offer-id, maid, maid_type, and custom key=value parameters."}}));
  // The offerwall host is spliced into both the item list and the text, so both follow
  // kOfferwallHost.
  t.push_back(leaf("webview", "checklist", "Show WebView implementation checklist",
                   {{"items",
                     {"Enable JavaScript", "Disable forward/back navigation", "Show a close button",
                      "Switch to a back button outside " + host}},
                    {"text",
                     "Enable JavaScript, disable WebView navigation controls, show a close button, and switch to "
                     "a back button when users leave " +
                         host + "."}}));
  t.push_back(leaf("widgets", "install-snippet", "Generate script and CSS tags for the Kelvrin widget SDK",
                   {{"html", installSnippet}, {"text", installSnippet}}));
  t.push_back(leaf("widgets", "options-list", "List widget init and showWidget options",
                   {{"init_options",
                     {"disableBestSurveyNotification", "bestSurveyNotificationPosition", "showFloatingWidget",
                      "customFloatingWidgetMessage", "floatingWidgetPosition", "username"}},
                    {"show_options", {"rows", "noFakeSurveys", "autoWidth", "onClick"}},
                    {"text",
                     "Init options include notification/floating widget settings and username; showWidget options "
                     "include rows, noFakeSurveys, autoWidth, and onClick."}}));
  t.push_back(leaf("widgets", "events-list", "List widget callback events",
                   {{"events", {"onOfferwallOpen", "onOfferwallClose", "onWidgetClose"}},
                    {"text", "Widget events: onOfferwallOpen, onOfferwallClose, onWidgetClose."}}));
  t.push_back(leaf("streak", "checklist", "Show the 7-Day Streak setup checklist",
                   {{"steps",
                     {"Use iframe or SDK offerwall", "Set up general reward callbacks",
                      "Add [%ACTIVITY_NAME%] to identify PROMOTION callbacks",
                      "Open Dashboard \u2192 Apps \u2192 Promotions \u2192 Streak",
                      "Configure Daily Goal, Daily Goal Reward, 7 Day Streak Reward, and Allowed Demand"}},
                    {"text",
                     "Streak requires iframe/SDK offerwall plus general reward callbacks; configure it in "
                     "Dashboard \u2192 Apps \u2192 Promotions \u2192 Streak."}}));
  t.push_back(leaf("streak", "dashboard-guide", "Show dashboard steps and settings for enabling streaks",
                   {{"path", "Dashboard \u2192 Apps \u2192 Select app \u2192 Promotions \u2192 Streak"},
                    {"settings", {"Daily Goal", "Daily Goal Reward", "7 Day Streak Reward", "Allowed Demand"}},
                    {"text",
                     "Open Dashboard \u2192 Apps \u2192 Select app \u2192 Promotions \u2192 Streak and configure "
                     "the daily goal, rewards, and allowed demand."}}));
  t.push_back(leaf("setup", "placement-guide", "Show dashboard steps for creating an app placement",
                   {{"steps",
                     {"Open the Kelvrin Dashboard", "Go to Apps", "Choose Add new App", "Enter a placement name",
                      "Create the app and open Integration settings"}},
                    {"text",
                     "Run `kelvrin setup bootstrap --json` with the Workspace API Key; the CLI selects/creates "
                     "the app and provisions App/S2S credentials automatically."}}));
  t.push_back(leaf("setup", "token-guide", "Show where App/API Token and App Secret are used",
                   {{"tokens",
                     {"App/API Token: iframe URL token parameter and client API X-Api-Token",
                      "S2S Token: publisher server-to-server endpoints",
                      "Management API Key: X-Api-Key for dashboard Management API Apps",
                      "App Secret: local callback hash verification"}},
                    {"text",
                     "Use App/API Token for iframe/client API, S2S Token for publisher endpoints, X-Api-Key for "
                     "Management API Apps, and App Secret only for callback hash verification."}}));
  // Returned by value into the static in fixedLeafTable, which is the only caller.
  return t;
}

}  // namespace

const std::vector<fixedLeafSpec>& fixedLeafTable() {
  // Built once, on first call, with thread-safe static initialisation. Because it never changes
  // afterwards, pointers returned by findFixedLeaf stay valid.
  static const std::vector<fixedLeafSpec> table = buildFixedLeafTable();
  return table;
}

// Linear scan matching group and name exactly, case included. Returns nullptr when no row matches.
const fixedLeafSpec* findFixedLeaf(std::string_view group, std::string_view name) {
  for (const fixedLeafSpec& s : fixedLeafTable()) {
    if (s.group == group && s.name == name) return &s;
  }
  return nullptr;
}

std::unique_ptr<command::Command> newFixedLeafCmd(cmdcore::rootFlags& flags, std::string_view group,
                                                  std::string_view name) {
  const fixedLeafSpec* spec = findFixedLeaf(group, name);
  // An unknown pair yields nullptr, and the caller must check for it.
  if (spec == nullptr) return nullptr;
  // Reuses newStringListCmd for the name, help, read-only annotation and argument rule. Its empty
  // payload is discarded when run is replaced below.
  auto cmd = newStringListCmd(flags, spec->name, spec->description, helperPayload::object());
  // Share the table's payload instead of copying it into the run function.
  std::shared_ptr<const helperPayload> fixed = spec->payload;
  cmdcore::rootFlags* fp = &flags;
  // The closure holds the row's shared payload and the root flags pointer; the flags must outlive
  // the command.
  cmd->run = [fp, fixed](command::Command& c, const std::vector<std::string>&) -> Error {
    return emitHelper(c, *fp, *fixed);
  };
  return cmd;
}

}  // namespace kelvrin::toolkit
