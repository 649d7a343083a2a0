/*
 * Maps failures to process exit statuses by wrapping errors with a cliError payload.
 * classifyAPIError picks the status from the HTTP status carried by a client::APIError and adds
 * hint lines. classifyDeleteError places the --ignore-missing no-op ahead of that. The no-op and
 * envelope records go through recordWriter, to the delivery tee when one is set, otherwise to
 * standard output. Partial failures in successful bodies are found by splitting JSON into raw
 * member texts, so numbers keep their digits; helpers for path parameters follow.
 */
#include "internal/cmdcore/errors.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/client/api_error.h"
#include "internal/cliutil/verify.h"
#include "internal/cmdcore/flags.h"
#include "internal/command/writer.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cmdcore {

namespace {

// The old message, a line feed and the hint (lines of the program's own,
// then what it quotes of the answer); the old error stays the cause.
Error WithHint(const Error& err, std::string_view hint, std::string_view quoted = {}) {
  // The hint is quoted only through the Quoted part, which callers fill with text from the answer.
  return textfmt::ErrorMessage().Cause(err).Own("\n").Own(hint).Quoted(quoted).Build();
}

}  // namespace

Error newCliError(int code, const Error& err) {
  auto payload = std::make_shared<cliError>();
  payload->code = code;
  payload->err = err;
  // The message is copied unchanged and the old error stays the cause, so wrapping changes only
  // the status.
  return Error::WithPayload(err.message(), std::move(payload), err);
}

Error usageErr(const Error& err) { return newCliError(2, err); }
Error authErr(const Error& err) { return newCliError(4, err); }
Error configErr(const Error& err) { return newCliError(10, err); }
Error partialFailureErr(const Error& err) { return newCliError(6, err); }

bool isCommandUsageError(const Error& err) {
  if (!err) return false;
  static constexpr std::string_view kPrefixes[] = {
      "unknown flag",           "unknown shorthand flag",  "unknown command",       "required flag \"",
      "required flag(s) \"",    "flag needs an argument:", "invalid argument \"",
  };
  const std::string& msg = err.message();
  for (std::string_view p : kPrefixes) {
    // A message shorter than a prefix compares unequal, so it cannot match.
    if (msg.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

int exitCodeOf(const Error& err) {
  if (!err) return 0;
  if (const cliError* c = err.As<cliError>()) return c->code;
  return 1;
}

namespace {

// Where the no-op and error records go: the running command's output (the
// --deliver tee when one is installed), so a delivery carries them too.
command::Writer& recordWriter(const rootFlags* opts) {
  if (opts != nullptr && opts->deliverTee) return *opts->deliverTee;
  return command::Stdout();
}

// The HTTP status carried by the error value (0 for a failure without an
// HTTP answer). Classification never reads text that the server controls.
int statusOf(const Error& err) {
  const client::APIError* api = err.As<client::APIError>();
  return api != nullptr ? api->StatusCode : 0;
}

}  // namespace

// With opts null the human text goes to standard error; that write's failure is dropped and the
// no-op counts as success.
Error writeNoop(const rootFlags* opts, std::string_view reason, std::string_view human) {
  if (opts != nullptr && opts->asJSON) {
    jsontext::OrderedJson rec = jsontext::OrderedJson::object();
    rec["status"] = "noop";
    rec["reason"] = std::string(reason);
    return recordWriter(opts).Write(jsontext::Encode(rec) + "\n");
  }
  (void)command::Stderr().Write(std::string(human) + "\n");
  return Error();
}

void writeAPIErrorEnvelope(const rootFlags* opts, const Error& err, int status) {
  if (opts == nullptr || !opts->asJSON) return;
  jsontext::Json rec = jsontext::Json::object();
  rec["code"] = status;
  rec["error"] = err.message();
  (void)recordWriter(opts).Write(jsontext::Encode(rec) + "\n");
}

Error classifyAPIError(const Error& err, const rootFlags* opts) {
  if (!err) return err;
  // An error that already carries a status passes through unchanged, so classifying twice neither
  // wraps it again nor prints a second envelope.
  if (err.As<cliError>() != nullptr) return err;
  const std::string& msg = err.message();
  const int status = statusOf(err);
  // 409 is checked before any auth rule, so a conflict is never reported as an auth failure.
  if (status == 409) {
    if (opts != nullptr && opts->idempotent) {
      return writeNoop(opts, "already_exists", "already exists (no-op)");
    }
    Error wrapped = newCliError(5, err);
    // The envelope's "code" is the exit status 5, not the HTTP 409.
    writeAPIErrorEnvelope(opts, wrapped, 5);
    return wrapped;
  }
  // A placeholder credential gives status 4 whatever the HTTP status, including when there is no
  // HTTP answer.
  if (err.Is(client::ErrAuthPlaceholderCredential())) return newCliError(4, err);
  // A 400 counts as auth only when its wording matches: "Invalid API Key" gives 4 with the
  // sanitized response quoted, while "bad date" falls through to 5.
  if (status == 400 && cliutil::LooksLikeAuthError(msg)) {
    return newCliError(
        4, WithHint(err,
                    "hint: the API rejected these credentials. Check the token for this API tier, or run "
                    "'kelvrin setup set-token <token>'\n      Run 'kelvrin doctor' to check auth status.\n"
                    "      Response: ",
                    cliutil::SanitizeErrorBody(msg)));
  }
  if (status == 401) {
    return newCliError(
        4, WithHint(err,
                    "hint: authentication failed. Set a valid credential for this API tier (App Token, "
                    "Management API key, or S2S token)\n      Run 'kelvrin doctor' to check auth status."));
  }
  if (status == 403) {
    return newCliError(
        4, WithHint(err,
                    "hint: this credential is not permitted to perform this action. Check that the right "
                    "key tier is configured\n      Run 'kelvrin doctor' to check auth status."));
  }
  if (status == 404) {
    return newCliError(
        3, WithHint(err, "hint: resource not found. Run the 'list' command to see available items"));
  }
  if (status == 429) return newCliError(7, err);
  // Any other status, such as 500, and failures with no HTTP answer (status 0) give 5.
  return newCliError(5, err);
}

Error classifyDeleteError(const Error& err, const rootFlags* opts) {
  // Without --ignore-missing, a 404 goes to classifyAPIError and gives 3 with its hint.
  if (err && statusOf(err) == 404 && opts != nullptr && opts->ignoreMissing) {
    return writeNoop(opts, "already_deleted", "already deleted (no-op)");
  }
  return classifyAPIError(err, opts);
}

bool dryRunOK(const rootFlags* opts) { return opts != nullptr && opts->dryRun; }

// ---------------------------------------------------------------------------
// Partial failures

std::string partialFailureReport::toJSON() const {
  jsontext::OrderedJson j = jsontext::OrderedJson::object();
  j["field"] = Field;
  if (!Message.empty()) j["message"] = Message;
  // The code is written as number text, so 12345678901234567890 keeps every digit.
  if (!Code.empty()) j["code"] = jsontext::OrderedJson(jsontext::MakeNumberText(Code));
  if (Details) {
    // The details pass through as received (key order and number digits
    // kept), only compacted: a number-text value is written as is.
    auto compact = jsontext::Compact(*Details);
    // Details that cannot be compacted are written as null.
    j["details"] = compact ? jsontext::OrderedJson(jsontext::MakeRawJSON(*compact))
                           : jsontext::OrderedJson(nullptr);
  }
  if (!ResourceNames.empty()) j["resource_names"] = ResourceNames;
  return jsontext::Encode(j);
}

std::optional<partialFailureReport> detectPartialFailure(std::string_view body) {
  if (strings::TrimSpace(body).empty()) return std::nullopt;
  auto top = decodeRawObject(body);
  if (!top) return std::nullopt;
  auto pf_it = top->find("partialFailureError");
  if (pf_it == top->end()) return std::nullopt;
  // partialFailureError must itself be an object; a null or a string value yields nothing.
  auto pf = decodeRawObject(pf_it->second);
  if (!pf) return std::nullopt;

  partialFailureReport report;
  if (auto m = pf->find("message"); m != pf->end()) {
    auto v = jsontext::Decode(m->second);
    if (v && v->is_string()) report.Message = v->get<std::string>();
  }
  if (auto c = pf->find("code"); c != pf->end()) {
    // Read as text: a double would change a code past 2^53.
    auto v = jsontext::DecodeKeepNumbers(c->second);
    if (v && jsontext::IsNumberText(*v)) {
      std::string text = jsontext::NumberText(*v);
      // A whole part too long to write out stays as the service wrote it.
      std::string whole = jsontext::IntegerPart(text).value_or(text);
      if (whole != "0") report.Code = std::move(whole);
    }
  }
  // {"code":0,"message":" "} is not a partial failure, so no report is made.
  if (report.Code.empty() && strings::TrimSpace(report.Message).empty()) return std::nullopt;
  if (auto d = pf->find("details"); d != pf->end()) report.Details = d->second;
  // Results are read only after a failure is found; non-object elements and empty or non-string
  // resourceName values are skipped.
  if (auto r = top->find("results"); r != top->end()) {
    auto list = jsontext::DecodeKeepNumbers(r->second);
    if (list && list->is_array()) {
      for (const auto& el : *list) {
        if (!el.is_object()) continue;
        auto rn = el.find("resourceName");
        if (rn != el.end() && rn->is_string() && !rn->get<std::string>().empty()) {
          report.ResourceNames.push_back(rn->get<std::string>());
        }
      }
    }
  }
  return report;
}

// ---------------------------------------------------------------------------
// Parameters

std::string formatCLIParamValue(std::string_view v) { return std::string(v); }
std::string formatCLIParamValue(const char* v) { return std::string(v); }
std::string formatCLIParamValue(int64_t v) { return std::to_string(v); }
std::string formatCLIParamValue(int v) { return std::to_string(v); }
std::string formatCLIParamValue(double v) { return textfmt::PlainDouble(v); }
std::string formatCLIParamValue(bool v) { return v ? "true" : "false"; }

std::string replacePathParam(std::string_view path, std::string_view name, std::string_view value) {
  std::string placeholder;
  placeholder.reserve(name.size() + 2);
  placeholder += '{';
  placeholder.append(name);
  placeholder += '}';
  // The value is escaped once and the same text is reused for every occurrence.
  std::string escaped = textfmt::PathEscape(value);
  std::string out(path);
  // The search resumes after the inserted text, so a value that itself contains "{name}" is not
  // replaced again and the loop ends; "/a/{id}/b/{id}" has both occurrences replaced.
  for (size_t at = 0; (at = out.find(placeholder, at)) != std::string::npos; at += escaped.size()) {
    out.replace(at, placeholder.size(), escaped);
  }
  return out;
}

Error checkPathSegmentValue(std::string_view name, std::string_view value) {
  // Only the exact values are refused: "..." and "a..b" pass.
  if (value != "." && value != "..") return Error();
  return Error(std::string(name) + " cannot be \".\" or \"..\": the value would not stay one path segment");
}

// ---------------------------------------------------------------------------
// Raw members

std::optional<RawObject> decodeRawObject(std::string_view text) {
  std::vector<jsontext::raw::Member> members;
  // Malformed text fails Valid first; arrays and scalars then fail objectOfValid.
  if (!jsontext::Valid(text) || !jsontext::raw::objectOfValid(text, &members)) return std::nullopt;
  RawObject out;
  for (auto& m : members) {
    // Names read as a decoder reads them (a bad byte as U+FFFD); a later
    // duplicate member wins, as in a decoder.
    std::string name = utf8::Valid(m.name) ? std::move(m.name) : utf8::Scrub(m.name);
    out[std::move(name)] = std::string(m.value);
  }
  return out;
}

std::optional<std::string> rawAtPath(const RawObject& object, std::string_view path) {
  // A member literally named "a.b" wins over the nested path a then b.
  if (auto it = object.find(std::string(path)); it != object.end()) return it->second;
  const RawObject* current = &object;
  RawObject holder;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // A doubled or trailing dot produces an empty part, which is looked up as an empty member
    // name.
    std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    auto it = current->find(part);
    if (it == current->end()) return std::nullopt;
    // The result is raw JSON text, so a string value keeps its quotes.
    if (dot == std::string_view::npos) return it->second;
    auto next = decodeRawObject(it->second);
    if (!next) return std::nullopt;
    // it->second points into holder, so it is decoded into next before holder is overwritten.
    holder = std::move(*next);
    current = &holder;
    start = dot + 1;
  }
}

}  // namespace kelvrin::cmdcore
