// Errors that carry the process exit status, the classification of API
// failures into statuses, the no-op answers of --idempotent and
// --ignore-missing, partial failures inside successful answers, and the
// small helpers the endpoint commands share (path parameters, parameter
// text, raw JSON lookup).
//
// Exit statuses: 0 success; 1 any error without a status; 2 usage; 3 not
// found; 4 authentication or permission; 5 other API, conflict or network
// failures; 6 partial failure; 7 rate limited; 10 configuration.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::cmdcore {

struct rootFlags;

// The payload of an error that stands for an exit status. The error's
// message is the underlying error's message; `err` is the underlying error.
struct cliError : ErrorPayload {
  int code = 1;
  Error err;
};

// An error with the underlying message that carries `code`.
Error newCliError(int code, const Error& err);
Error usageErr(const Error& err);          // status 2
Error authErr(const Error& err);           // status 4
Error configErr(const Error& err);         // status 10
Error partialFailureErr(const Error& err); // status 6

// True when the message begins with one of the parser's usage-error texts.
bool isCommandUsageError(const Error& err);

// The status of an error: 0 for none, the outermost cliError's code, else 1.
int exitCodeOf(const Error& err);

// Turns a failed request into the command's result (see the status table):
// 409 is a no-op under --idempotent, else 5 (with a JSON envelope on
// standard output under --json); 400 with credential wording, 401 and 403
// give 4 with a hint; 404 gives 3 with a hint; 429 gives 7; the rest 5. An
// error that already carries a status passes unchanged. `opts` may be null.
Error classifyAPIError(const Error& err, const rootFlags* opts);
// For deletes: 404 under --ignore-missing is a no-op; else classifyAPIError.
Error classifyDeleteError(const Error& err, const rootFlags* opts);

// Under --json: {"status":"noop","reason":REASON} on standard output; else
// the human text on standard error. Returns only a failed JSON write.
Error writeNoop(const rootFlags* opts, std::string_view reason, std::string_view human);
// Under --json: {"code":STATUS,"error":MESSAGE} on standard output.
void writeAPIErrorEnvelope(const rootFlags* opts, const Error& err, int status);

// What detectPartialFailure found.
struct partialFailureReport {
  std::string Field = "partialFailureError";
  std::string Message;
  // The integer's own digits, the fraction dropped (9007199254740993 and
  // 12345678901234567890 stay); empty for 0.
  std::string Code;
  std::optional<std::string> Details;  // raw JSON text as received
  std::vector<std::string> ResourceNames;

  // {"field", "message"?, "code"?, "details"?, "resource_names"?} as JSON text.
  std::string toJSON() const;
};

// A partialFailureError object with a non-zero code or a non-blank message
// in a JSON object answer; nothing otherwise.
std::optional<partialFailureReport> detectPartialFailure(std::string_view body);

// True when opts is present and --dry-run is set.
bool dryRunOK(const rootFlags* opts);

// Parameter values as text for headers, queries and paths.
std::string formatCLIParamValue(std::string_view v);
std::string formatCLIParamValue(const char* v);
std::string formatCLIParamValue(int64_t v);
std::string formatCLIParamValue(int v);
std::string formatCLIParamValue(double v);  // plain decimal, never an exponent
std::string formatCLIParamValue(bool v);

// Replaces every "{name}" in the path by the value escaped as one segment.
std::string replacePathParam(std::string_view path, std::string_view name, std::string_view value);
// Escaping keeps "." and ".." as they are, and the HTTP stack then takes
// them as dot segments that move the request to another endpoint. Every
// value that fills a path segment from outside input is checked first: an
// error (without a status; callers add theirs) for "." or "..", naming
// `name`; nothing for any other value, dots inside longer values included.
Error checkPathSegmentValue(std::string_view name, std::string_view value);

// A JSON object split into its members' raw texts.
using RawObject = std::map<std::string, std::string>;
// Splits a JSON object text into raw member texts; nothing when the text is
// not a JSON object.
std::optional<RawObject> decodeRawObject(std::string_view text);
// The raw value at a dotted path: the whole path as a member name first,
// then part by part through nested objects.
std::optional<std::string> rawAtPath(const RawObject& object, std::string_view path);

}  // namespace kelvrin::cmdcore
