/*
 * Builds the `iframe` command group and the offerwall URL and iframe-HTML generators it mounts.
 * Each generator factory allocates a fresh options struct, binds its flags to that struct's
 * fields, and keeps it alive through a shared_ptr captured in the command's run lambda along with
 * a pointer to the root flags. A run merges --param pairs with the named flags, passes them with
 * uid and token to kelvrinOfferwallURL, and hands the result to emitHelper as a payload whose
 * `text` is what text mode prints. The URL generator is mounted four times under different names,
 * each mount with its own options.
 */
#include "internal/toolkit/iframe.h"

#include <nlohmann/json.hpp>

#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/helper_payload.h"
#include "internal/toolkit/offerwall.h"

namespace kelvrin::toolkit {

namespace {

// Flag values of one URL generator; an empty string means the flag was not given.
struct generateURLOptions {
  std::string uid, token, displayMode, theme, os, sdk, username, offerID, maid, maidType, customLogoURL,
      hideRewardValue;
  // Raw --param entries, each expected as key=value.
  std::vector<std::string> params;
};

struct generateHTMLOptions {
  std::string uid, token, width, height;
  std::vector<std::string> params;
};

constexpr const char* kUIDHelp = "Publisher user ID passed to callbacks";
constexpr const char* kTokenHelp = "App/API Token for the placement";
constexpr const char* kParamHelp = "Custom key=value query parameter returned in callbacks";

// parseKeyValueList runs first, so a malformed --param is reported even when --uid or --token is
// missing; e.g. "--param novalue" alone fails with "--param values must be key=value".
Error runGenerateURL(command::Command& cmd, const cmdcore::rootFlags& flags, const generateURLOptions& o) {
  auto extras = parseKeyValueList(o.params);
  if (!extras) return extras.error();
  // Pairs each query key with its flag's field; the keys are sent as written, so "offer-id" keeps
  // its hyphen while the others use underscores.
  const std::pair<const char*, const std::string*> named[] = {
      {"display_mode", &o.displayMode}, {"theme", &o.theme},
      {"os", &o.os},                     {"sdk", &o.sdk},
      {"username", &o.username},         {"offer-id", &o.offerID},
      {"maid", &o.maid},                 {"maid_type", &o.maidType},
      {"custom_logo_url", &o.customLogoURL}, {"hide_reward_value", &o.hideRewardValue},
  };
  for (const auto& [key, value] : named) {
    // Only given flags are written, and they overwrite a --param with the same key: "--param
    // theme=DARK --theme LIGHT" yields theme=LIGHT.
    if (!value->empty()) (*extras)[key] = *value;
  }
  // Errors from the URL builder, such as a missing token, are returned unchanged with no output
  // printed.
  auto url = kelvrinOfferwallURL(o.uid, o.token, *extras);
  if (!url) return url.error();
  // The URL serves as both the JSON `url` and the text summary, so text mode prints only the URL.
  return emitHelper(cmd, flags, {{"url", *url}, {"text", *url}});
}

// Parses --param and builds the URL the same way as runGenerateURL, but takes none of the named
// opening flags.
Error runGenerateHTML(command::Command& cmd, const cmdcore::rootFlags& flags, const generateHTMLOptions& o) {
  auto extras = parseKeyValueList(o.params);
  if (!extras) return extras.error();
  auto url = kelvrinOfferwallURL(o.uid, o.token, *extras);
  if (!url) return url.error();
  std::string size;
  // Each attribute is HTML-escaped, then quoted, and added only when given; e.g. --height a"b
  // becomes height="a&#34;b".
  if (!o.width.empty()) size += " width=" + textfmt::Quote(htmlEscape(o.width));
  if (!o.height.empty()) size += " height=" + textfmt::Quote(htmlEscape(o.height));
  // Escaping the src turns the URL's & separators into &amp;.
  std::string html = "<iframe src=" + textfmt::Quote(htmlEscape(*url)) + size + "></iframe>";
  // The markup is both the JSON `html` and the text summary; JSON readers also get the bare url.
  return emitHelper(cmd, flags, {{"url", *url}, {"html", html}, {"text", html}});
}

}  // namespace

std::unique_ptr<command::Command> newNovelIframeGenerateURLCmd(cmdcore::rootFlags& flags, std::string name,
                                                               std::string description) {
  auto cmd = std::make_unique<command::Command>(std::move(name));
  cmd->short_help = std::move(description);
  cmd->annotations["mcp:read-only"] = "true";
  // Kept in a shared_ptr because the flag set holds raw pointers into it and the run lambda needs
  // it after construction; each call makes its own, so the four URL mounts never share values.
  auto o = std::make_shared<generateURLOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->uid, "uid", "", kUIDHelp);
  f.StringVar(&o->token, "token", "", kTokenHelp);
  f.StringVar(&o->displayMode, "display-mode", "", "surveys, offers, gaming, all, or comma combinations");
  f.StringVar(&o->theme, "theme", "", "Force LIGHT or DARK theme");
  f.StringVar(&o->os, "os", "", "Override detected OS: android, ios, or desktop");
  f.StringVar(&o->sdk, "sdk", "", "Opening mode such as IFRAME or TAB");
  f.StringVar(&o->username, "username", "", "Displayed username for leaderboard widgets");
  f.StringVar(&o->offerID, "offer-id", "", "Offer ID for deep linking");
  f.StringVar(&o->maid, "maid", "", "Mobile advertising ID");
  f.StringVar(&o->maidType, "maid-type", "", "Advertising ID type: GAID or IDFA");
  f.StringVar(&o->customLogoURL, "custom-logo-url", "", "HTTPS URL of a custom logo shown in the offerwall header");
  f.StringVar(&o->hideRewardValue, "hide-reward-value", "", "Set true to hide reward values in the offerwall UI");
  f.StringArrayVar(&o->params, "param", {}, kParamHelp);
  // The root flags are captured by pointer, so they must outlive the command.
  cmdcore::rootFlags* fp = &flags;
  // Positional arguments are ignored; only flag values feed the run.
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) { return runGenerateURL(c, *fp, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newNovelIframeGenerateHTMLCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("generate-html");
  cmd->short_help = "Generate an iframe HTML snippet for the offerwall";
  cmd->annotations["mcp:read-only"] = "true";
  auto o = std::make_shared<generateHTMLOptions>();
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&o->uid, "uid", "", kUIDHelp);
  f.StringVar(&o->token, "token", "", kTokenHelp);
  f.StringVar(&o->width, "width", "", "Iframe width attribute");
  f.StringVar(&o->height, "height", "", "Iframe height attribute");
  f.StringArrayVar(&o->params, "param", {}, kParamHelp);
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) { return runGenerateHTML(c, *fp, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newNovelIframeCmd(cmdcore::rootFlags& flags) {
  auto group = std::make_unique<command::Command>("iframe");
  group->short_help = "iframe subcommands: validate-params";
  group->annotations["mcp:read-only"] = "true";
  // Without a subcommand the group fails with a usage error that lists its subcommands.
  group->run = cmdcore::parentNoSubcommandRunE(&flags);
  // Mount order here is the order of the group's children; the default name and description make
  // this one "generate-url".
  group->AddCommand(newNovelIframeGenerateURLCmd(flags));
  group->AddCommand(newNovelIframeGenerateHTMLCmd(flags));
  group->AddCommand(
      newNovelIframeGenerateURLCmd(flags, "generate-link", "Generate a direct-link or new-tab offerwall snippet"));
  group->AddCommand(newNovelIframeGenerateURLCmd(flags, "generate-offer-url",
                                                 "Generate an offerwall deep link to a specific offer"));
  // The params list comes from the fixed guidance table under this group's path.
  group->AddCommand(newFixedLeafCmd(flags, "iframe", "params-list"));
  group->AddCommand(newNovelIframeValidateParamsCmd(flags));
  group->AddCommand(newNovelIframeRuntimeMessagesCmd(flags));
  group->AddCommand(newNovelIframeGenerateURLCmd(
      flags, "placement-url", "Generate a placement-specific offerwall URL using display modes"));
  return group;
}

}  // namespace kelvrin::toolkit
