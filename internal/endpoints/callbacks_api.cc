// The callback-test commands on the endpoint template, with their refusal
// outside a dry run and their own body rules.
#include "internal/endpoints/callbacks_api.h"

#include <nlohmann/json.hpp>
#include <string>

#include "internal/client/client.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoint.h"
#include "internal/jsontext/json.h"

namespace kelvrin::endpoints {

namespace {

Error notAnObject(std::string_view key) { return cmdcore::usageErr(Error(std::string(key) + " must be a JSON object")); }

// Posts the body and finishes as a mutation; nothing is written back.
Error postCallbackTest(EndpointRequest& req, const client::Body& body) {
  client::Response resp = req.client->Do(req.ctx(),
                                         {.method = "POST", .path = req.path, .body = body});
  if (resp.err) return cmdcore::classifyAPIError(resp.err, req.flags);
  return finishEndpointChange(req, resp, false);
}

bool fromStdin(const EndpointRequest& req) { return req.FlagBool("stdin"); }

Error runPerformTest(EndpointRequest& req) {
  auto body = buildEndpointBody(req);
  if (!body) return body.error();
  if (body->encoded()) {
    auto v = jsontext::DecodeKeepNumbers(*body->encoded());
    if (v && v->is_null()) return cmdcore::usageErr(Error("callback test payload must be a JSON object"));
  }
  return postCallbackTest(req, *body);
}

Error runTestURL(EndpointRequest& req) {
  if (fromStdin(req)) {
    auto body = buildEndpointBody(req);
    if (!body) return body.error();
    auto v = jsontext::DecodeKeepNumbers(body->encoded() ? *body->encoded() : std::string("null"));
    if (!v) return Error::Wrap("parsing stdin JSON", v.error());
    if (Error err = validateCallbackTestPayload(*v)) return err;
    return postCallbackTest(req, *body);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (std::string url = req.FlagText("url"); !url.empty()) body["url"] = url;
  static constexpr std::pair<std::string_view, std::string_view> kObjects[] = {
      {"data", "data"}, {"tags", "tags"}, {"custom-fields", "custom_fields"}};
  for (const auto& [flag, key] : kObjects) {
    std::string text = req.FlagText(flag);
    if (text.empty()) continue;
    auto obj = parseCallbackJSONObject(text, key);
    if (!obj) return obj.error();
    // Keeps the member order and the digits of every number as given.
    auto ordered = jsontext::DecodeOrderedKeepNumbers(text);
    if (!ordered) return notAnObject(key);
    body[std::string(key)] = std::move(*ordered);
  }
  // Every member was checked above, so the payload's shape holds.
  return postCallbackTest(req, client::Body::FromOrderedJson(body));
}

// The row's command, refusing outside a dry run before any check, read or
// request.
std::unique_ptr<command::Command> callbackTestCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("callbacks-api.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  auto cmd = newEndpointCmd(*def, flags);
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [inner = std::move(cmd->run), fp](command::Command& c, const std::vector<std::string>& args) {
    if (!fp->dryRun) return cmdcore::usageErr(Error(std::string(kCallbackTestRefusal)));
    return inner(c, args);
  };
  return cmd;
}

}  // namespace

// Hooks of the two rows (see endpoint_rows_management.cc).
const EndpointHooks kCallbacksPerformTestHooks{
    .run = runPerformTest, .write_back = false, .stdin_limit = 65536};
const EndpointHooks kCallbacksTestURLHooks{.run = runTestURL, .write_back = false, .stdin_limit = 65536};

Result<nlohmann::json> parseCallbackJSONObject(std::string_view text, std::string_view key) {
  // Numbers as text: the user's digits stay, and none is too large.
  auto v = jsontext::DecodeKeepNumbers(text);
  if (!v || !v->is_object()) return notAnObject(key);
  return std::move(*v);
}

Error validateCallbackTestPayload(const nlohmann::json& body) {
  if (body.is_null()) return cmdcore::usageErr(Error("callback test payload must be a JSON object"));
  if (!body.is_object()) return cmdcore::usageErr(Error("callback test payload must be a JSON object"));
  for (std::string_view key : {"data", "tags", "custom_fields"}) {
    auto it = body.find(std::string(key));
    if (it != body.end() && !it->is_object()) return notAnObject(key);
  }
  return Error();
}

std::unique_ptr<command::Command> newCallbacksApiPerformTestCmd(cmdcore::rootFlags& flags) {
  return callbackTestCmd("perform-test", flags);
}

std::unique_ptr<command::Command> newCallbacksApiTestUrlCmd(cmdcore::rootFlags& flags) {
  return callbackTestCmd("test-url", flags);
}

std::unique_ptr<command::Command> newCallbacksApiCmd(cmdcore::rootFlags& flags) {
  auto group = newEndpointGroupCmd("callbacks-api", "Server-to-server callback test endpoints", flags);
  group->AddCommand(newCallbacksApiPerformTestCmd(flags));
  group->AddCommand(newCallbacksApiTestUrlCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
