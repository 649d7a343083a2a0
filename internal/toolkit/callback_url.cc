// Callback URL preparation and the set-url / get-url commands.
#include "internal/toolkit/callback_url.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cliutil/url.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::toolkit {

namespace {

// The shape check refuses any '?' or '#' in the text, including an empty query or fragment.
constexpr std::string_view kURLShapeMsg =
    "--url must be an absolute HTTPS URL without credentials, query, or fragment";
constexpr std::string_view kURLSchemeMsg =
    "--url requires HTTPS (HTTP is allowed only for explicit localhost fixtures)";
constexpr std::string_view kCustomMsg = "--custom requires a unique non-reserved lowercase key=value";

Error usage(std::string_view msg) { return cmdcore::usageErr(Error(std::string(msg))); }

// ^[a-z][a-z0-9_]*$
bool validCustomKey(std::string_view k) {
  // The first character must be a lower-case letter, and the loop checks it again with the rest.
  // For example, "sub_id2" passes, while "2nd" and "Sub" fail.
  if (k.empty() || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// ^\[%[A-Z0-9_:]+%\]$: one whole macro, kept literally.
bool isWholeMacro(std::string_view v) {
  // At least five characters are required, so the part between the brackets is never empty and
  // "[%%]" is refused. For example, "[%USER:UID%]" counts as a macro, while "[%user%]" and
  // "x[%A%]" do not.
  if (v.size() < 5 || v.substr(0, 2) != "[%" || v.substr(v.size() - 2) != "%]") return false;
  for (char c : v.substr(2, v.size() - 4)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':')) return false;
  }
  return true;
}

}  // namespace

// These six pairs open every callback URL. They come before app_token and the demand extras, so
// they win when a key repeats; survey's activity_type is written only once.
const std::vector<cbParam>& callbackBaseParams() {
  static const std::vector<cbParam> params = {
      {"uid", "[%USER:UID%]"}, {"val", "[%VALUE:CURRENCY%]"}, {"usd", "[%VALUE:USD%]"},
      {"tx", "[%TX%]"},        {"ref", "[%REF%]"},            {"activity_type", "[%ACTIVITY:TYPE%]"},
  };
  return params;
}

const cbParam& callbackAppTokenParam() {
  static const cbParam param{"app_token", "[%APP:TOKEN%]"};
  return param;
}

// Returns null for an unknown demand, and names must match exactly. std::less<> lets find take the
// string_view without building a std::string. default, trovani-receipts and cashback add nothing
// beyond the base pairs.
const std::vector<cbParam>* callbackDemandParams(std::string_view demand) {
  static const std::map<std::string, std::vector<cbParam>, std::less<>> table = {
      {"default", {}},
      {"offer",
       {{"offer_id", "[%OFFER:ID%]"},
        {"offer_task_id", "[%OFFER:TASK:ID%]"},
        {"offer_task_state", "[%OFFER:TASK:STATE%]"},
        {"offer_task_type_id", "[%OFFER:TASK:TYPE:ID%]"}}},
      {"survey",
       {{"activity_type", "[%ACTIVITY:TYPE%]"},
        {"survey_id", "[%SURVEY:ID%]"},
        {"survey_reason", "[%SURVEY:REASON%]"},
        {"survey_loi", "[%SURVEY:LOI%]"},
        {"country", "[%COUNTRY%]"}}},
      {"trovani-receipts", {}},
      {"cashback", {}},
  };
  auto it = table.find(demand);
  return it == table.end() ? nullptr : &it->second;
}

Result<std::string> buildCallbackTemplateURL(std::string_view endpoint, std::string_view demand,
                                             bool includeAppToken,
                                             const std::vector<std::string>& custom) {
  // Only surrounding whitespace is trimmed. The trimmed text is both what is parsed and what the
  // result begins with.
  std::string_view trimmed = strings::TrimSpace(endpoint);
  cliutil::URLParts u;
  // find_first_of also catches a bare '?' or '#', which gives empty parts that the field checks
  // alone would let through.
  if (!cliutil::ParseURL(trimmed, &u) || u.hostname.empty() || u.has_userinfo || !u.query.empty() ||
      !u.fragment.empty() || trimmed.find_first_of("?#") != std::string_view::npos) {
    return usage(kURLShapeMsg);
  }
  bool loopback = u.hostname == "localhost" || u.hostname == "127.0.0.1" || u.hostname == "::1";
  if (!(u.scheme == "https" || (u.scheme == "http" && loopback))) return usage(kURLSchemeMsg);

  const std::vector<cbParam>* extras = callbackDemandParams(demand);
  if (extras == nullptr) return usage("unsupported demand");

  // The pairs go in this order: base pairs, then app_token if asked for, then the demand's extras,
  // then custom pairs in flag order. This is also their order in the query.
  std::vector<cbParam> params = callbackBaseParams();
  if (includeAppToken) params.push_back(callbackAppTokenParam());
  params.insert(params.end(), extras->begin(), extras->end());

  // hash, debug and every key already in params are closed to custom pairs. Each accepted custom
  // key is added too, so the same custom key given twice is refused.
  std::set<std::string, std::less<>> reserved = {"hash", "debug"};
  for (const cbParam& p : params) reserved.insert(p.key);
  for (const std::string& entry : custom) {
    // Splits at the first '=', so the value may itself hold '='. For example, "sub=a=b" gives the
    // key sub and the escaped value "a=b". An empty value, as in "k=", is allowed.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return usage(kCustomMsg);
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!validCustomKey(key) || reserved.count(key) > 0) return usage(kCustomMsg);
    reserved.insert(key);
    // A value that is one whole macro is kept literally. Any other value is query-escaped, so an
    // '&' or '=' in it cannot start another pair.
    params.push_back({key, isWholeMacro(value) ? value : textfmt::QueryEscape(value)});
  }

  std::string query;
  std::set<std::string, std::less<>> written;
  for (const cbParam& p : params) {
    // A key repeated after its first pair is skipped. Only demand extras can repeat here, since
    // each custom key was checked against all earlier keys.
    if (!written.insert(p.key).second) continue;
    if (!query.empty()) query += '&';
    query += p.key + "=" + p.token;
  }
  // The result is the trimmed endpoint, then '?', then the pairs joined by '&'. The macro tokens
  // of the base and demand pairs are written unescaped.
  return std::string(trimmed) + "?" + query;
}

Result<workspaceApp> callbacksResolveWorkspaceApp(const cmdcore::rootFlags& flags, std::string_view workspace,
                                                  std::string_view app) {
  // The configuration is loaded even when both flags are given, and a load failure is returned as
  // a configuration error.
  auto cfg = flags.loadConfig();
  if (!cfg) return cmdcore::configErr(cfg.error());
  workspaceApp out;
  // A value given as a flag is used as it is. A configuration value is trimmed first, so one made
  // only of spaces counts as absent.
  out.workspace = !workspace.empty() ? std::string(workspace)
                                     : std::string(strings::TrimSpace((*cfg)->KelvrinWorkspace));
  out.app = !app.empty() ? std::string(app) : std::string(strings::TrimSpace((*cfg)->KelvrinAppUUID));
  if (out.workspace.empty() || out.app.empty()) {
    return usage(
        "workspace and app are required: pass --workspace-uuid/--app-uuid or run 'kelvrin setup "
        "bootstrap' first");
  }
  // Both fill segments of the management path; "." or ".." there would
  // address another resource (".." as the app: the workspace itself).
  if (Error err = cmdcore::checkPathSegmentValue(
          workspace.empty() ? "workspace_uuid in the configuration" : "workspace-uuid", out.workspace)) {
    return cmdcore::usageErr(err);
  }
  // Each label names the source of the value: the flag when one was given, the configuration entry
  // otherwise.
  if (Error err = cmdcore::checkPathSegmentValue(app.empty() ? "app_uuid in the configuration" : "app-uuid", out.app)) {
    return cmdcore::usageErr(err);
  }
  return out;
}

Result<nlohmann::json> appObject(std::string_view body) {
  // Only texts are read: no number, however large, makes the answer unreadable.
  auto doc = jsontext::DecodeKeepNumbers(body);
  if (!doc) return doc.error();
  // A top level that is not an object, such as an array, is refused.
  if (!doc->is_object()) return Error("unexpected response shape");
  // Moved out, never copied: a copy of a parsed document recurses once per
  // level of its nesting.
  auto data = doc->find("data");
  // An object under data is taken as the app. When data is missing or not an object, the whole
  // document is the app.
  if (data != doc->end() && data->is_object()) return nlohmann::json(std::move(*data));
  return std::move(*doc);
}

// The ids are tried in order, and the first entry with a matching internalIdentifier and a string
// value wins. For example, an entry with internalIdentifier "a" and value " x " gives "x" for ids
// {"a"}. Entries of the wrong shape are skipped, and no match gives "", which get-url treats as
// unset.
std::string configValue(const nlohmann::json& app, const std::vector<std::string>& ids) {
  if (!app.is_object()) return "";
  auto entries = app.find("config");
  if (entries == app.end() || !entries->is_array()) return "";
  for (const std::string& id : ids) {
    for (const nlohmann::json& e : *entries) {
      if (!e.is_object()) continue;
      auto ident = e.find("internalIdentifier");
      if (ident == e.end() || !ident->is_string() || ident->get_ref<const std::string&>() != id) continue;
      auto value = e.find("value");
      if (value == e.end() || !value->is_string()) continue;
      // Trimmed, so a value made only of spaces reads as unset.
      return std::string(strings::TrimSpace(value->get_ref<const std::string&>()));
    }
  }
  return "";
}

// get-url prints these nine identifiers in this order.
const std::vector<std::string>& callbackConfigIdentifiers() {
  static const std::vector<std::string> ids = {
      "app.features.callbacks.callback_default",
      "app.features.callbacks.offer_default",
      "app.features.callbacks.survey_default",
      "app.features.callbacks.trovani_receipts_default",
      "app.features.callbacks.cashback_default",
      "app.features.callbacks.sdk_callbacks_only",
      "app.features.callbacks.redirect_complete",
      "app.features.callbacks.redirect_screenout",
      "app.features.callbacks.redirect_click_termination",
  };
  return ids;
}

std::unique_ptr<command::Command> newNovelCallbacksSetURLCmd(cmdcore::rootFlags& flags) {
  struct Options {
    std::string url;
    std::string demand;
    std::string workspace;
    std::string app;
    std::vector<std::string> custom;
    bool noGeneralParams = false;
    bool force = false;
  };
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<command::Command>("set-url");
  cmd->short_help = "Prepare a callback URL; registration requires the dashboard";
  cmd->long_help =
      "Live writes are disabled until callback registration endpoint, permission and identifier "
      "contracts are verified. --dry-run emits only a local proposed URL. Save it through the "
      "dashboard and verify existing callbacks do not credit the same wallet event twice.";
  command::FlagSet& f = cmd->Flags();
  f.StringVar(&opts->url, "url", "", "HTTPS callback URL without query/fragment");
  f.StringVar(&opts->demand, "demand", "default", "default|offer|survey|trovani-receipts|cashback");
  f.StringVar(&opts->workspace, "workspace-uuid", "", "Workspace identifier (plan metadata only)");
  f.StringVar(&opts->app, "app-uuid", "", "App identifier (plan metadata only)");
  f.StringArrayVar(&opts->custom, "custom", {}, "Extra unique key=value, macros preserved literally");
  f.BoolVar(&opts->noGeneralParams, "no-general-params", false,
            "Omit optional app_token; required ref/activity_type remain");
  f.BoolVar(&opts->force, "force", false, "Deprecated; cannot enable unverified live registration");
  (void)f.MarkRequired("url");
  cmdcore::rootFlags* fp = &flags;
  // The URL is built and validated before the dry-run test, so bad flags fail as usage errors even
  // when no live write would follow.
  cmd->run = [fp, opts](command::Command& c, const std::vector<std::string>&) -> Error {
    auto url = buildCallbackTemplateURL(opts->url, opts->demand, !opts->noGeneralParams, opts->custom);
    if (!url) return url.error();
    // Without --dry-run the command fails here, after validation, and makes no request.
    if (!fp->dryRun) {
      return Error(
          "HUMAN_ACTION_REQUIRED: callback registration capability is unverified; use Dashboard \u2192 "
          "app Integration; no API call was made");
    }
    // registered and capability are fixed values. Only the URL varies.
    helperPayload p = {{"templated_url", *url},
                       {"dry_run", true},
                       {"registered", false},
                       {"capability", "unverified"},
                       {"text", *url}};
    return emitHelper(c, *fp, p);
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelCallbacksGetURLCmd(cmdcore::rootFlags& flags) {
  struct Options {
    std::string workspace;
    std::string app;
  };
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<command::Command>("get-url");
  cmd->short_help =
      "Read the configured S2S callback URLs (and browser redirects) from the app configuration";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->Flags().StringVar(&opts->workspace, "workspace-uuid", "", "Workspace UUID (defaults to bootstrapped value)");
  cmd->Flags().StringVar(&opts->app, "app-uuid", "", "App UUID (defaults to bootstrapped value)");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, opts](command::Command& c, const std::vector<std::string>&) -> Error {
    // The ids are resolved and checked before a client is made, so a missing id or a "." or ".."
    // id fails with no request sent.
    auto ids = callbacksResolveWorkspaceApp(*fp, opts->workspace, opts->app);
    if (!ids) return ids.error();
    auto cl = fp->newClient();
    if (!cl) return cl.error();
    client::Client mgmt = cl->WithTier("management");
    std::string path =
        "/workspaces/" + textfmt::PathEscape(ids->workspace) + "/apps/" + textfmt::PathEscape(ids->app);
    // The request runs under this context. An error is classified with the root flags before it is
    // returned.
    cliutil::RunContext run;
    client::Response body = mgmt.Do(run.ctx(), {.path = path});
    if (body.err) return cmdcore::classifyAPIError(body.err, fp);
    auto app = appObject(body.body());
    if (!app) return Error::Wrap("parsing app configuration", app.error());

    // configured keeps the raw values for JSON, and text holds the same lines unwrapped for the
    // helper payload. lines wraps each value as outside text for the terminal.
    nlohmann::json configured = nlohmann::json::object();
    std::string text;
    // The lines a person reads: each value is the service's text, shown on
    // its line (JSON shows `configured`).
    command::Text lines;
    for (const std::string& id : callbackConfigIdentifiers()) {
      // Each id is looked up alone, so every configured id gets its own line, in the order of
      // callbackConfigIdentifiers.
      std::string v = configValue(*app, {id});
      if (v.empty()) continue;
      configured[id] = v;
      // A separator goes before every line but the first, in both forms, so neither form ends with
      // a line feed.
      if (!text.empty()) {
        text += "\n";
        lines += '\n';
      }
      text += id + " = " + v;
      lines += id + " = " + command::Outside(v);
    }
    // When nothing is configured, both forms carry the hint and configured stays an empty object.
    if (text.empty()) {
      text = "No callback URLs configured yet. Set one with 'kelvrin callbacks set-url --url <endpoint>'.";
      lines += text;
    }
    // Plain output writes the wrapped lines directly. JSON or agent output goes through emitHelper
    // instead.
    if (!fp->asJSON && !fp->agent) {
      (void)c.OutOrStdout().Write(lines + "\n");
      return Error();
    }
    helperPayload p = {{"configured", configured}, {"text", text}};
    return emitHelper(c, *fp, p);
  };
  return cmd;
}

}  // namespace kelvrin::toolkit
