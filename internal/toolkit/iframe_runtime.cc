// iframe runtime-messages and iframe validate-params.
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/endpoints_const.h"
#include "internal/toolkit/helper_payload.h"
#include "internal/toolkit/iframe.h"
#include "internal/toolkit/offerwall.h"

namespace kelvrin::toolkit {

namespace {

// Flag values for runtime-messages; empty means not given, except elementID, whose initializer
// matches the flag's default.
struct runtimeMessagesOptions {
  std::string theme, customLogoURL, hideRewardValue, currencySymbol;
  std::string elementID = "kelvrin-offerwall";
};

// Flag values for validate-params; every field is checked on each run, empty ones included.
struct validateParamsOptions {
  std::string uid, theme, os, sdk, maidType, navigationColor, backgroundColor, interactionColor,
      surveyIconColor;
};

// Builds messages in a fixed order (theme, logo, reward visibility, currency) whatever the flag
// order, validating each as it goes, so the first bad flag in that order is the one reported:
// "--theme blue --hide-reward-value yes" reports the theme.
Error runRuntimeMessages(command::Command& cmd, const cmdcore::rootFlags& flags, const runtimeMessagesOptions& o) {
  std::vector<msg> messages;
  if (!o.theme.empty()) {
    // Matching ignores case and the lowercased form is sent: "DARK" and "Dark" both become "dark".
    std::string theme = strings::ToLower(o.theme);
    if (theme != "light" && theme != "dark") return cmdcore::usageErr(Error("--theme must be LIGHT or DARK"));
    messages.push_back({"app.modifier.theme", theme});
  }
  if (!o.customLogoURL.empty()) messages.push_back({"app.visual.custom_logo_url", o.customLogoURL});
  if (!o.hideRewardValue.empty()) {
    std::string hide = strings::ToLower(o.hideRewardValue);
    if (hide != "true" && hide != "false") return cmdcore::usageErr(Error("--hide-reward-value must be true or false"));
    // The value is stored as a bool, so the snippet and the JSON carry true or false rather than a
    // string.
    messages.push_back({"app.visual.hide_reward_value", hide == "true"});
  }
  if (!o.currencySymbol.empty()) messages.push_back({"general.currency.symbol", o.currencySymbol});
  // Giving only --element-id produces no messages, so that case still fails here.
  if (messages.empty()) {
    return cmdcore::usageErr(
        Error("provide at least one of --theme, --custom-logo-url, --hide-reward-value, --currency-symbol"));
  }

  // The element id goes through QuoteJS so that quotes in it cannot end the JavaScript string
  // early.
  std::string snippet = "const wall = document.getElementById(" + textfmt::QuoteJS(o.elementID) + ");\n" +
                        "const ORIGIN = '" + std::string(kOfferwallOrigin) +
                        "'; // never '*': config must not leak to other iframes";
  // Mirrors the messages as JSON objects for --json readers, next to the snippet.
  helperPayload list = helperPayload::array();
  for (const msg& m : messages) {
    // Each message adds one postMessage line addressed to ORIGIN; the target is quoted with
    // QuoteJS and the value rendered by jsLiteral, so a bool prints bare and a string quoted.
    snippet += "\nwall.contentWindow.postMessage({ target: " + textfmt::QuoteJS(m.target) +
               ", value: " + jsLiteral(m.value) + " }, ORIGIN);";
    helperPayload item = helperPayload::object();
    item["target"] = m.target;
    // The code above fills msg values only with a bool or a string, so anything that is not a bool
    // is read as a string.
    if (const bool* b = std::get_if<bool>(&m.value)) {
      item["value"] = *b;
    } else {
      item["value"] = std::get<std::string>(m.value);
    }
    list.push_back(std::move(item));
  }
  helperPayload payload = helperPayload::object();
  payload["messages"] = std::move(list);
  payload["snippet"] = snippet;
  // The snippet is the text summary, so text mode prints only the JavaScript.
  payload["text"] = snippet;
  return emitHelper(cmd, flags, payload);
}

// Invalid input never becomes the returned error: problems go into the payload, and only the
// emitter's error can be returned.
Error runValidateParams(command::Command& cmd, const cmdcore::rootFlags& flags, const validateParamsOptions& o) {
  // Problems from the shared iframe checks come first, followed by the color problems in the order
  // listed below.
  std::vector<std::string> problems = validateIframeValues(o.uid, o.theme, o.os, o.sdk, o.maidType);
  const std::pair<const char*, const std::string*> colors[] = {
      {"navigation-color", &o.navigationColor},
      {"background-color", &o.backgroundColor},
      {"interaction-color", &o.interactionColor},
      {"survey-icon-color", &o.surveyIconColor},
  };
  for (const auto& [name, value] : colors) {
    // Each failing color adds one problem; the tests show an unset color passing.
    if (!validColor(*value)) problems.push_back(std::string(name) + " must be a hex color or linear-gradient(...)");
  }
  helperPayload payload = helperPayload::object();
  payload["valid"] = problems.empty();
  if (problems.empty()) {
    // An explicit null rather than an empty list, so --json shows "problems": null when everything
    // is valid.
    payload["problems"] = nullptr;
    payload["text"] = "iframe parameters are valid";
  } else {
    std::string text;
    // Joins the problems with "; " into a single summary line.
    for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
    payload["problems"] = problems;
    payload["text"] = text;
  }
  return emitHelper(cmd, flags, payload);
}

}  // namespace

std::unique_ptr<command::Command> newNovelIframeRuntimeMessagesCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("runtime-messages");
  cmd->short_help = "Generate origin-locked postMessage snippets that update a live offerwall iframe";
  cmd->annotations["mcp:read-only"] = "true";
  auto o = std::make_shared<runtimeMessagesOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->theme, "theme", "", "Switch theme at runtime: LIGHT or DARK");
  f.StringVar(&o->customLogoURL, "custom-logo-url", "", "Update the custom logo URL at runtime");
  f.StringVar(&o->hideRewardValue, "hide-reward-value", "", "Show or hide reward values at runtime: true or false");
  f.StringVar(&o->currencySymbol, "currency-symbol", "", "Update the displayed currency symbol at runtime");
  // This default and the struct's initializer agree, so the id is the same whether or not the flag
  // is parsed.
  f.StringVar(&o->elementID, "element-id", "kelvrin-offerwall", "HTML id of the offerwall iframe element");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) {
    return runRuntimeMessages(c, *fp, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelIframeValidateParamsCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("validate-params");
  cmd->short_help = "Catch invalid iframe opening parameters before an embed ships.";
  cmd->annotations["mcp:read-only"] = "true";
  auto o = std::make_shared<validateParamsOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->uid, "uid", "", "Publisher user ID passed to callbacks");
  f.StringVar(&o->theme, "theme", "", "Validate LIGHT or DARK theme");
  f.StringVar(&o->os, "os", "", "Validate android, ios, or desktop override");
  f.StringVar(&o->sdk, "sdk", "", "Validate IFRAME or TAB opening mode");
  f.StringVar(&o->maidType, "maid-type", "", "Validate GAID or IDFA advertising ID type");
  f.StringVar(&o->navigationColor, "navigation-color", "", "Validate navigation color");
  f.StringVar(&o->backgroundColor, "background-color", "", "Validate background color");
  f.StringVar(&o->interactionColor, "interaction-color", "", "Validate interaction color");
  f.StringVar(&o->surveyIconColor, "survey-icon-color", "", "Validate survey icon color");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) {
    return runValidateParams(c, *fp, *o);
  };
  return cmd;
}

}  // namespace kelvrin::toolkit
