// The flows of the endpoint commands after the request is built: read
// (through the read path, with provenance), mutation, delete and download.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/trustedfs/read_stdin.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoint.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/localdata/provenance.h"
#include "internal/localdata/readpath.h"
#include "internal/localdata/writethrough.h"
#include "internal/output/output.h"
#include "internal/output/table.h"
#include "internal/output/terminal.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/error_text.h"

namespace kelvrin::endpoints {

namespace {

// Row count at or above which runEndpointRead, after printing a table, writes a narrowing hint to
// stderr. A 25-row list gets the hint and a 24-row list does not.
constexpr int kLongListHint = 25;

// JSON mode: --json, or output that is not a terminal without --csv,
// --quiet or --plain.
bool jsonMode(const command::Writer& out, const cmdcore::rootFlags& flags) {
  // An explicit --json always wins. Otherwise output that goes to a pipe or file is JSON unless
  // --csv, --quiet or --plain asks for something else. For example, stdout redirected with no
  // flags is JSON mode, while stdout redirected with --csv is not.
  return flags.asJSON || (!output::isTerminal(out) && !flags.csv && !flags.quiet && !flags.plain);
}

// Half-open range: 200 and 299 count, 300 does not. It decides the envelope's success flag and
// also gates partial-failure detection and write-back.
bool is2xx(int status) { return status >= 200 && status < 300; }

// The answer as a non-empty list of objects, for a table.
std::optional<nlohmann::json> objectList(std::string_view doc) {
  // Numbers no double holds exactly keep their digits (as number text).
  auto v = jsontext::Decode(
      doc, {.numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true});
  // Yields nothing for undecodable text, a non-array or an empty array. Callers then fall back to
  // plain output instead of drawing an empty table.
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  // A single non-object element rejects the whole list. For example, [{"a":1},2] is not shown as a
  // table.
  for (const auto& e : *v) {
    if (!e.is_object()) return std::nullopt;
  }
  return std::move(*v);
}

// --select takes precedence over --compact, so with both set only the field filter applies. With
// neither set, the text passes through unchanged.
std::string reduceForOutput(std::string_view doc, const cmdcore::rootFlags& flags) {
  if (!flags.selectFields.empty()) return output::filterFields(doc, flags.selectFields);
  if (flags.compact) return output::compactFields(doc);
  return std::string(doc);
}

int resultCount(std::string_view doc, bool singleCountsAsOne) {
  std::vector<std::string_view> elems;
  // An array counts its elements, so [{},{},{}] gives 3. Anything else gives 1 when the row's
  // hooks set single_counts_as_one and 0 otherwise. The count is only used for the provenance
  // line.
  if (jsontext::raw::array(doc, &elems)) return static_cast<int>(elems.size());
  return singleCountsAsOne ? 1 : 0;
}

// The request body of a mutation: standard input, --body-json or the body
// flags.
Result<client::Body> buildBody(const EndpointRequest& req) {
  const EndpointDef& def = *req.def;
  bool fromStdin = false;
  const EndpointFlag* bodyJSON = nullptr;
  // One pass finds both sources. The stdin source counts only if the user switched it on, while
  // the whole-body flag is remembered whenever the row declares one; if there are several, the
  // last one wins.
  for (const EndpointFlag& f : def.flags) {
    if (f.dest == EndpointDest::kStdin && req.FlagBool(f.name)) fromStdin = true;
    if (f.dest == EndpointDest::kWholeBody) bodyJSON = &f;
  }
  // Standard input outranks --body-json and the body flags. When it is chosen, no other flag adds
  // to the body.
  if (fromStdin) {
    // The limit comes from the row's hooks, or is 0 when the row has none.
    auto raw = trustedfs::ReadStdin(def.hooks != nullptr ? def.hooks->stdin_limit : 0);
    if (!raw) return Error::Wrap("reading stdin", raw.error());
    // The body goes as given; numbers are read as text, so none is refused
    // for its size.
    auto v = jsontext::DecodeKeepNumbers(*raw);
    if (!v) return Error::Wrap("parsing stdin JSON", v.error());
    // Here a JSON null is let through as well as an object. The --body-json branch below rejects
    // null.
    if (!v->is_object() && !v->is_null()) {
      // The kind's word ("array", "string", "number", ...).
      return Error(std::string("parsing stdin JSON: cannot use a JSON ") + jsontext::KindName(*v) +
                   " as the request body; expected a JSON object");
    }
    // The bytes read are sent, not a re-encoding of v, so key order, spacing and number text reach
    // the service unchanged.
    return client::Body::Raw(*raw);
  }
  if (bodyJSON != nullptr) {
    std::string text = req.FlagText(bodyJSON->name);
    // An empty --body-json falls through to the body flags. On a row with no body flags this sends
    // "{}", as the BodyJSON test expects.
    if (!text.empty()) {
      auto v = jsontext::DecodeKeepNumbers(text);
      if (!v) return Error::Wrap("parsing --body-json", v.error());
      if (!v->is_object()) {
        return Error(std::string("--body-json must be a JSON object, got JSON ") + jsontext::KindName(*v));
      }
      // Sent verbatim for the same reason as stdin, which is why {"b":1,"a":2.50} arrives with
      // 2.50 and its key order intact.
      return client::Body::Raw(text);
    }
  }
  // ordered_json keeps keys in flag-declaration order, not command-line order. So --amount 5
  // --name N --ad-id M is sent as maid, amount, name.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const EndpointFlag& f : def.flags) {
    if (f.dest != EndpointDest::kBody) continue;
    command::Flag* fl = req.cmd->Flags().Lookup(f.name);
    // A body flag that is not registered on the command is skipped without error.
    if (fl == nullptr) continue;
    switch (f.kind) {
      case EndpointFlagKind::kText:
        // Unset-looking values are left out: empty text, an integer whose text is "0", and an off
        // switch. So --name "" --amount 0 sends {}. The key is the wire name, for example ad-id
        // goes as maid.
        if (!fl->StringValue().empty()) body[endpointWireName(f)] = fl->StringValue();
        break;
      case EndpointFlagKind::kInteger:
        // The check is on the flag's text, so both an explicit --amount 0 and an untouched integer
        // flag are omitted.
        if (fl->ValueText() != "0") body[endpointWireName(f)] = std::stoll(fl->ValueText());
        break;
      case EndpointFlagKind::kSwitch:
        if (fl->BoolValue()) body[endpointWireName(f)] = true;
        break;
    }
  }
  return client::Body::FromOrderedJson(body);
}

// The mutation envelope, keys in alphabetical order.
std::string mutationEnvelope(const EndpointRequest& req, const client::Response& resp,
                             std::string_view shown,
                             const std::optional<cmdcore::partialFailureReport>& report) {
  const cmdcore::rootFlags& flags = *req.flags;
  const bool verifyNoop = resp.verify_noop.has_value();
  const std::string action = strings::ToLower(req.def->method);
  // All four conditions must hold for success: a 2xx status, no partial failure unless
  // --allow-partial-failure is set, no dry run, and no verify_noop. For example, a 200 under
  // --dry-run reports success false.
  bool success = is2xx(resp.status) && (!report || flags.allowPartialFailure) && !flags.dryRun &&
                 !verifyNoop;
  std::string data = reduceForOutput(shown, flags);

  // Raw JSON members (the answer, the partial failure report) go in
  // compacted as number-text values, which are written exactly as they are.
  auto raw = [](std::string_view value) {
    std::string compact;
    jsontext::raw::appendCompact(compact, value);
    return jsontext::OrderedJson(jsontext::MakeRawJSON(compact));
  };
  // Keys are inserted in alphabetical order into an ordered object, so a new key must be added at
  // its alphabetical place to keep the envelope sorted.
  jsontext::OrderedJson out = jsontext::OrderedJson::object();
  out["action"] = action;
  // "data" is left out when the answer is blank or not valid JSON. A 204 with an empty body
  // therefore prints no data key, as the Delete test shows.
  if (!jsontext::raw::trim(data).empty() && jsontext::raw::valid(data)) out["data"] = raw(data);
  if (flags.dryRun) out["dry_run"] = true;
  if (report) out["partial_failure"] = raw(report->toJSON());
  out["path"] = req.path;
  out["resource"] = std::string(endpointResource(*req.def));
  // A dry run reports status 0 whatever resp.status holds.
  out["status"] = static_cast<int64_t>(flags.dryRun ? 0 : resp.status);
  out["success"] = success;
  if (verifyNoop) out["verify_noop"] = true;
  return jsontext::Encode(out);
}

// Sends the request of a mutation or delete with the row's method.
client::Response send(const EndpointRequest& req, const client::Body* body) {
  std::string_view method = req.def->method;
  client::Request r{.method = std::string(method), .path = req.path};
  // Headers are attached only when the request has send_headers set.
  if (req.send_headers) r.headers = req.headers;
  // Only a DELETE may pass a null body. Every other method dereferences body and copies it into
  // the request.
  if (method != "DELETE") r.body = *body;
  return req.client->Do(req.ctx(), r);
}

// Steps after the answer of a mutation or delete: partial failure,
// write-back, output, and the final status. `shown` is the answer as it is
// printed.
Error finishChange(EndpointRequest& req, const client::Response& resp, const std::string& shown,
                   bool writeBack) {
  command::Command& cmd = *req.cmd;
  const cmdcore::rootFlags& flags = *req.flags;
  std::string_view resource = endpointResource(*req.def);
  command::Writer& out = cmd.OutOrStdout();
  command::Writer& errw = cmd.ErrOrStderr();

  std::optional<cmdcore::partialFailureReport> report;
  // Partial failure is looked for only in a real 2xx answer, never under --dry-run.
  if (!flags.dryRun && is2xx(resp.status)) report = cmdcore::detectPartialFailure(shown);
  if (report) {
    command::Text w = "warning: partial failure detected in " + std::string(resource) +
                    " response: " + command::Outside(report->Message) + "\n";
    // The succeeded line appears only when the report names resources. For example, three names
    // print "succeeded: 3 operation(s)".
    if (!report->ResourceNames.empty()) {
      w += "         succeeded: " + std::to_string(report->ResourceNames.size()) + " operation(s)\n";
    }
    (void)errw.Write(w);
  }
  // Write-back needs the caller's consent and a non-dry-run 2xx answer whose partial failure, if
  // any, was allowed. Unlike success, it does not look at verify_noop.
  if (writeBack && !flags.dryRun && is2xx(resp.status) && (!report || flags.allowPartialFailure)) {
    localdata::writeMutationResponseToStore(req.ctx(), flags.env, resource, resp, "");
  }

  bool printed = false;
  output::OutputOptions opts = flags.outputOptions();
  // For tables, the answer itself is tried as a list first, then its top-level "data" member.
  if (output::wantsHumanTable(out, opts)) {
    std::optional<nlohmann::json> rows = objectList(shown);
    if (!rows) {
      std::vector<jsontext::raw::Member> members;
      if (jsontext::raw::object(shown, &members)) {
        for (const auto& m : members) {
          if (m.name == "data") rows = objectList(m.value);
        }
      }
    }
    if (rows) {
      // A failed render is reported on stderr and printed stays false, so the answer still goes
      // out through the JSON or flag-driven path below.
      if (Error err = output::printAutoTable(out, *rows, opts.color)) {
        (void)errw.Write("warning: table rendering failed, falling back to JSON: " + err.message() + "\n");
      } else {
        printed = true;
      }
    }
  }
  if (!printed) {
    // In JSON mode the envelope is printed, and --quiet suppresses it entirely. Otherwise the
    // answer is printed under the output flags.
    if (jsonMode(out, flags)) {
      if (!flags.quiet) {
        if (Error err = output::printOutput(out, mutationEnvelope(req, resp, shown, report), true, &errw)) {
          return err;
        }
      }
    } else if (Error err = output::printOutputWithFlags(out, shown, opts, &errw)) {
      return err;
    }
  }
  // Output comes before this check. The user sees the answer and still gets a partial-failure
  // error when it was not allowed.
  if (report && !flags.allowPartialFailure) {
    return cmdcore::partialFailureErr(
        Error("partial failure in " + std::string(resource) +
              " response: " + report->Message));
  }
  return Error();
}

// A GET that changes state goes to the service once, or not at all: no
// response cache, no local store (neither as answer nor as fall-back), no
// automatic retry, so one command makes at most one change.
Result<localdata::ReadResult> sendEffectfulRead(const EndpointRequest& req) {
  const cmdcore::rootFlags& flags = *req.flags;
  // The user's data-source flags are checked against a live-only read. An error ends the command
  // before any request is sent.
  if (Error err = localdata::validateDataSourceStrategy(flags, "live")) return err;
  client::Response resp =
      req.client->Do(req.ctx(), {.path = req.path,
                             .params = req.query,
                             .headers = req.send_headers ? req.headers : client::Headers(),
                             .once = true});
  if (resp.err) return resp.err;
  localdata::Provenance p;
  // Provenance names "dry_run" under --dry-run and "live" otherwise. No local-store source is
  // possible on this path.
  p.source = flags.dryRun ? "dry_run" : "live";
  return localdata::ReadResult{resp.body(), std::move(p), std::nullopt};
}

}  // namespace

Error runEndpointRead(EndpointRequest& req) {
  command::Command& cmd = *req.cmd;
  const cmdcore::rootFlags& flags = *req.flags;
  const EndpointDef& def = *req.def;
  command::Writer& out = cmd.OutOrStdout();
  command::Writer& errw = cmd.ErrOrStderr();

  // Effectful rows bypass the strategy resolver. All other rows pass it the row's strategy,
  // resource, list flag, path, query and, only when send_headers is set, the headers; it reports
  // on stderr.
  auto read = def.effectful ? sendEffectfulRead(req)
                            : localdata::resolveReadWithStrategy(req.ctx(), *req.client, flags, def.strategy,
                                                      endpointResource(def), def.list, req.path, req.query,
                                                      req.send_headers ? &req.headers : nullptr, errw);
  if (!read) return cmdcore::classifyAPIError(read.error(), &flags);
  std::string body = std::move(read->data);
  // check_read may reject the body and runs before after_read, so after_read only ever reshapes an
  // accepted body.
  if (def.hooks != nullptr && def.hooks->check_read != nullptr) {
    auto checked = def.hooks->check_read(req, std::move(body));
    if (!checked) return checked.error();
    body = std::move(*checked);
  }
  if (def.hooks != nullptr && def.hooks->after_read != nullptr) {
    body = def.hooks->after_read(req, std::move(body));
  }

  output::OutputOptions opts = flags.outputOptions();
  bool human = output::wantsHumanTable(out, opts);
  // The provenance line is printed only for human table output, with the count taken from the body
  // after the hooks ran.
  if (human) {
    bool one = def.hooks != nullptr && def.hooks->single_counts_as_one;
    localdata::printProvenance(cmd, resultCount(body, one), read->provenance);
  }
  // JSON mode wraps the reduced body with its provenance. The test output shows the shape
  // {"meta":{"source":"live"},"results":[...]}.
  if (jsonMode(out, flags)) {
    auto wrapped = localdata::wrapWithProvenance(reduceForOutput(body, flags), read->provenance);
    if (!wrapped) return wrapped.error();
    return output::printOutput(out, *wrapped, true, &errw);
  }
  // Only a non-empty list of objects becomes a table. Any other body falls through to
  // printOutputWithFlags.
  if (human) {
    if (std::optional<nlohmann::json> rows = objectList(body)) {
      if (Error err = output::printAutoTable(out, *rows, opts.color)) return err;
      if (rows->size() >= kLongListHint) {
        (void)errw.Write("\nShowing " + std::to_string(rows->size()) +
                         " results. To narrow: add --limit, --json --select, or filter flags.\n");
      }
      return Error();
    }
  }
  return output::printOutputWithFlags(out, body, opts, &errw);
}

// Lets other flows build a body with the same precedence: stdin, then --body-json, then body
// flags.
Result<client::Body> buildEndpointBody(const EndpointRequest& req) { return buildBody(req); }

// The caller decides write-back here. finishEndpointChangeShowing below never writes back.
Error finishEndpointChange(EndpointRequest& req, const client::Response& resp, bool write_back) {
  return finishChange(req, resp, resp.body(), write_back);
}

// Prints and inspects the caller's shown text instead of the response body, and never writes back
// to the local store.
Error finishEndpointChangeShowing(EndpointRequest& req, const client::Response& resp,
                                  const std::string& shown) {
  return finishChange(req, resp, shown, false);
}

// A body error ends the command before any request is sent.
Error runEndpointMutation(EndpointRequest& req) {
  auto body = buildBody(req);
  if (!body) return body.error();
  client::Response resp = send(req, &*body);
  if (resp.err) return cmdcore::classifyAPIError(resp.err, req.flags);
  // A row without hooks writes back by default; a row with hooks writes back only when write_back
  // is set.
  bool writeBack = req.def->hooks == nullptr || req.def->hooks->write_back;
  return finishChange(req, resp, resp.body(), writeBack);
}

// A delete has no body and never writes back. Its errors go through classifyDeleteError: the test
// sees exit 3 for a 404, and exit 0 with no envelope under --ignore-missing.
Error runEndpointDelete(EndpointRequest& req) {
  client::Response resp = send(req, nullptr);
  if (resp.err) return cmdcore::classifyDeleteError(resp.err, req.flags);
  return finishChange(req, resp, resp.body(), false);
}

Error runEndpointDownload(EndpointRequest& req) {
  command::Command& cmd = *req.cmd;
  const cmdcore::rootFlags& flags = *req.flags;
  // The first path parameter is filled from the first argument, or with an empty value when there
  // is none. A second parameter, when the path has one, needs a second argument.
  std::vector<std::string> params = endpointPositionals(*req.def);
  std::string path(req.def->path);
  if (!params.empty()) path = cmdcore::replacePathParam(path, params[0], req.args.empty() ? "" : req.args[0]);
  if (params.size() > 1) {
    // For example, "download-file f 1" with no hash returns this usage error before any request.
    if (req.args.size() < 2) {
      // The usage line stands apart from the error's own line.
      return cmdcore::usageErr(textfmt::ErrorMessage()
                                   .Own("hash is required\nUsage: " + cmd.CommandPath() + " <" + params[1] + ">")
                                   .Build());
    }
    path = cmdcore::replacePathParam(path, params[1], req.args[1]);
  }
  req.path = path;
  // Downloads use the "auto" strategy with no query and no headers, marked as a download.
  auto read = localdata::resolveReadWithStrategy(req.ctx(), *req.client, flags, "auto", endpointResource(*req.def),
                                      false, req.path, {}, nullptr, cmd.ErrOrStderr(),
                                      /*download=*/true);
  if (!read) return cmdcore::classifyAPIError(read.error(), &flags);
  // Under --quiet the file is still fetched, but nothing is printed.
  if (flags.quiet) return Error();
  // Structured-output flags are refused only after the fetch, which is why the Download test
  // counts two requests after its --json run.
  if (flags.asJSON || flags.csv || flags.compact || flags.plain || !flags.selectFields.empty()) {
    return Error(
        "binary response cannot be rendered as structured output; redirect stdout or use --deliver "
        "file:<path>");
  }
  // A file is written as its bytes; any other answer as it reads.
  return cmd.OutOrStdout().Write(read->bytes ? *read->bytes : read->data);
}

}  // namespace kelvrin::endpoints
