/*
 * Tests the command-line error layer: exit statuses attached to errors, classification of API
 * errors into statuses and hints, the no-op rules of the idempotent and ignore-missing options,
 * detection of partial-failure bodies, path parameter handling, and raw JSON lookup by dotted
 * path. Each test builds an input, runs one helper and compares the status read by exitCodeOf and
 * the message text. The checks also show that a status survives wrapping, and that the underlying
 * error stays reachable through As and Is.
 */
#include "internal/cmdcore/errors.h"

#include <gtest/gtest.h>

#include "internal/client/api_error.h"
#include "internal/cmdcore/flags.h"
#include "internal/textfmt/error_text.h"

namespace kelvrin::cmdcore {

namespace {

TEST(CliError, StatusSurvivesWrapping) {
  // A null Error has status 0. A plain non-null error defaults to 1.
  EXPECT_EQ(exitCodeOf(Error()), 0);
  EXPECT_EQ(exitCodeOf(Error("plain")), 1);
  // usageErr leaves the message unchanged and only adds status 2.
  Error e = usageErr(Error("bad input"));
  EXPECT_EQ(e.message(), "bad input");
  EXPECT_EQ(exitCodeOf(e), 2);
  // Wrapping with context keeps the inner status: the wrapper adds text, not a new status.
  EXPECT_EQ(exitCodeOf(Error::Wrap("context", e)), 2);
  // The outermost status counts.
  EXPECT_EQ(exitCodeOf(authErr(configErr(Error("x")))), 4);
  // partialFailureErr gives status 6.
  EXPECT_EQ(exitCodeOf(partialFailureErr(Error("x"))), 6);
  // The status wrapper is a cliError, and its err field holds the wrapped error.
  EXPECT_EQ(e.As<cliError>()->err.message(), "bad input");

  // The underlying error stays reachable through the status.
  Error api = client::MakeAPIError("GET", "/v1/x", 404, "Not Found");
  // The 404 is classified with null options, then wrapped. As still finds the APIError with its
  // status code.
  Error classified = Error::Wrap("listing", classifyAPIError(api, nullptr));
  ASSERT_NE(classified.As<client::APIError>(), nullptr);
  EXPECT_EQ(classified.As<client::APIError>()->StatusCode, 404);
  // Is sees the sentinel through both the status wrapper and a context wrap, and it does not match
  // a different sentinel.
  Error placeholder = authErr(client::ErrAuthPlaceholderCredential());
  EXPECT_TRUE(Error::Wrap("x", placeholder).Is(client::ErrAuthPlaceholderCredential()));
  EXPECT_FALSE(placeholder.Is(Error::Sentinel("other")));
}

TEST(ClassifyAPIError, StatusesAndHints) {
  rootFlags opts;  // --json off: nothing is written to standard output
  // Each case gives the input error, the expected exit status and the expected message. So 404
  // gives 3, 401 and 403 give 4, 429 gives 7, config errors give 10, and other HTTP or non-API
  // errors give 5.
  struct Case {
    Error err;
    int code;
    std::string message;
  } cases[] = {
      {client::MakeAPIError("GET", "/v1/x", 404, "Not Found"), 3,
       "GET /v1/x returned HTTP 404: Not Found\nhint: resource not found. Run the 'list' command to see "
       "available items"},
      {client::MakeAPIError("GET", "/v1/x", 401, "Unauthorized"), 4,
       "GET /v1/x returned HTTP 401: Unauthorized\nhint: authentication failed. Set a valid credential for "
       "this API tier (App Token, Management API key, or S2S token)\n      Run 'kelvrin doctor' to check "
       "auth status."},
      {client::MakeAPIError("POST", "/v1/x", 403, "Forbidden"), 4,
       "POST /v1/x returned HTTP 403: Forbidden\nhint: this credential is not permitted to perform this "
       "action. Check that the right key tier is configured\n      Run 'kelvrin doctor' to check auth "
       "status."},
      {client::MakeAPIError("GET", "/v1/x", 429, "Too Many Requests"), 7,
       "GET /v1/x returned HTTP 429: Too Many Requests"},
      {client::MakeAPIError("GET", "/v1/x", 500, "Internal Server Error"), 5,
       "GET /v1/x returned HTTP 500: Internal Server Error"},
      {client::MakeAPIError("GET", "/v1/x", 400, "Bad Request"), 5, "GET /v1/x returned HTTP 400: Bad Request"},
      {client::MakeAPIError("POST", "/v1/x", 409, "Conflict"), 5, "POST /v1/x returned HTTP 409: Conflict"},
      {Error("connect: connection refused"), 5, "connect: connection refused"},
      // Only the status carried by the error counts, never text in a message.
      {Error("GET /v1/x returned HTTP 404: Not Found"), 5, "GET /v1/x returned HTTP 404: Not Found"},
      {Error::Wrap("server said HTTP 401", Error("x")), 5, "server said HTTP 401: x"},
      {configErr(Error("parsing config")), 10, "parsing config"},
      {Error::Wrap("app token", client::ErrAuthPlaceholderCredential()), 4,
       "app token: auth placeholder credential"},
  };
  // Terminal rendering equals the plain message in every case, because nothing here holds a
  // control character to escape. The hint's line breaks and six-blank indents are kept as real
  // lines.
  for (const Case& c : cases) {
    Error got = classifyAPIError(c.err, &opts);
    EXPECT_EQ(exitCodeOf(got), c.code) << c.err.message();
    EXPECT_EQ(got.message(), c.message);
    // On a terminal the hint keeps its lines under the error line.
    EXPECT_EQ(textfmt::ErrorText(got, true), c.message);
  }
  // Credential wording in a 400 gives status 4 and the response text.
  Error bad_token = client::MakeAPIError("POST", "/v1/x", 400, "invalid token");
  // Null options are accepted here, as they are for the 404 in the test above.
  Error got = classifyAPIError(bad_token, nullptr);
  EXPECT_EQ(exitCodeOf(got), 4);
  // The response text is added as its own line, indented by six blanks, under the hint.
  EXPECT_NE(got.message().find("\n      Response: "), std::string::npos);
  // What the hint quotes of the answer stays on its line on a terminal.
  Error forged = client::MakeAPIError("POST", "/v1/x", 400, "invalid token\nFORGED\t\x1b[2J");
  // On a terminal the line feed, tab and escape byte from the response show escaped, both in the
  // first line and in the quoted Response line. The hint's own line breaks stay real.
  EXPECT_EQ(textfmt::ErrorText(classifyAPIError(forged, nullptr), true),
            "POST /v1/x returned HTTP 400: invalid token\\nFORGED\\t\\x1b[2J\n"
            "hint: the API rejected these credentials. Check the token for this API tier, or run "
            "'kelvrin setup set-token <token>'\n      Run 'kelvrin doctor' to check auth status.\n"
            "      Response: POST /v1/x returned HTTP 400: invalid token\\nFORGED\\t\\x1b[2J");
  // A null error stays null: there is nothing to classify.
  EXPECT_FALSE(classifyAPIError(Error(), nullptr));
}

TEST(ClassifyAPIError, NoOps) {
  rootFlags opts;
  // With idempotent set, a 409 conflict turns into no error at all.
  opts.idempotent = true;
  EXPECT_FALSE(classifyAPIError(client::MakeAPIError("POST", "/v1/x", 409, "Conflict"), &opts));
  // With ignoreMissing, a DELETE answered 404 turns into no error.
  opts.ignoreMissing = true;
  EXPECT_FALSE(classifyDeleteError(client::MakeAPIError("DELETE", "/v1/x", 404, "Not Found"), &opts));
  // The 404 test comes before the status test.
  EXPECT_FALSE(classifyDeleteError(usageErr(client::MakeAPIError("DELETE", "/v1/x", 404, "Not Found")), &opts));
  // A 404 in text alone is no 404.
  EXPECT_EQ(exitCodeOf(classifyDeleteError(Error("DELETE /v1/x returned HTTP 404: Not Found"), &opts)), 5);
  opts.ignoreMissing = false;
  // Without ignoreMissing, the delete 404 keeps status 3, the same as classifyAPIError.
  EXPECT_EQ(exitCodeOf(classifyDeleteError(client::MakeAPIError("DELETE", "/v1/x", 404, "Not Found"), &opts)), 3);
}

TEST(PartialFailure, Detection) {
  // No result for empty text, a non-object, a missing field, a field that is not an object, or a
  // code of 0 with a blank message.
  EXPECT_FALSE(detectPartialFailure(""));
  EXPECT_FALSE(detectPartialFailure("[1]"));
  EXPECT_FALSE(detectPartialFailure(R"({"a":1})"));
  EXPECT_FALSE(detectPartialFailure(R"({"partialFailureError":"x"})"));
  EXPECT_FALSE(detectPartialFailure(R"({"partialFailureError":{"code":0,"message":"  "}})"));
  // A nonzero code alone is enough. Code is kept as text, and toJSON leaves out message and
  // details when they are absent.
  auto r = detectPartialFailure(R"({"partialFailureError":{"code":3}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "3");
  EXPECT_EQ(r->toJSON(), R"({"field":"partialFailureError","code":3})");
  r = detectPartialFailure(
      R"({"partialFailureError":{"code":2.9,"message":" m ","details":[ {"a" : 1} ]},
          "results":[{"resourceName":"a/1"},{"resourceName":""},7,{"resourceName":"a/<2>"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "2");
  EXPECT_EQ(r->Message, " m ");
  EXPECT_EQ(r->ResourceNames, (std::vector<std::string>{"a/1", "a/<2>"}));
  EXPECT_EQ(r->toJSON(),
            R"({"field":"partialFailureError","message":" m ","code":2,"details":[{"a":1}],)"
            R"("resource_names":["a/1","a/\u003c2\u003e"]})");
}

TEST(Params, PathAndValues) {
  // The value is percent-encoded so it stays one segment: "/" becomes %2F and the blank becomes
  // %20.
  EXPECT_EQ(replacePathParam("/v1/publishers/users/{userId}", "userId", "a/b c"),
            "/v1/publishers/users/a%2Fb%20c");
  // Every placeholder of that name is replaced. A name that is absent leaves the path unchanged.
  EXPECT_EQ(replacePathParam("/{id}/x/{id}", "id", "7"), "/7/x/7");
  EXPECT_EQ(replacePathParam("/{id}", "other", "7"), "/{id}");
  // Exactly "." and ".." are refused, with the plain status 1.
  for (const char* dots : {".", ".."}) {
    Error err = checkPathSegmentValue("app-uuid", dots);
    EXPECT_EQ(err.message(), "app-uuid cannot be \".\" or \"..\": the value would not stay one path segment");
    EXPECT_EQ(exitCodeOf(err), 1);  // the caller adds its status
  }
  // Only whole-segment dots are refused. Empty text, three dots, dots mixed with other characters,
  // encoded dots and slashes all pass.
  for (const char* fine : {"", "...", ".a", "a..", "%2E%2E", "a/.."}) EXPECT_FALSE(checkPathSegmentValue("id", fine)) << fine;
  // Whole doubles print without a fraction, and 1e21 prints in full digits rather than in exponent
  // form.
  EXPECT_EQ(formatCLIParamValue(0.5), "0.5");
  EXPECT_EQ(formatCLIParamValue(3.0), "3");
  EXPECT_EQ(formatCLIParamValue(1e21), "1000000000000000000000");
  EXPECT_EQ(formatCLIParamValue(int64_t{42}), "42");
  EXPECT_EQ(formatCLIParamValue(true), "true");
  EXPECT_EQ(formatCLIParamValue("text"), "text");
}

TEST(RawAtPath, Lookup) {
  // rawAtPath returns the raw JSON text of a value, with its original spacing ("[1, 2]") and
  // strings keeping their quotes.
  auto obj = decodeRawObject(R"({"id": 1, "data": {"name": "n", "deep": {"x": [1, 2]}}, "a.b": true})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*rawAtPath(*obj, "id"), "1");
  // A key that contains a dot is found as that literal key.
  EXPECT_EQ(*rawAtPath(*obj, "a.b"), "true");
  EXPECT_EQ(*rawAtPath(*obj, "data.deep.x"), "[1, 2]");
  EXPECT_EQ(*rawAtPath(*obj, "data.name"), "\"n\"");
  // A missing key, or descending into a non-object such as the number under "id", yields nothing.
  EXPECT_FALSE(rawAtPath(*obj, "data.id"));
  EXPECT_FALSE(rawAtPath(*obj, "id.x"));
  // Only a JSON object decodes. An array and malformed text are refused.
  EXPECT_FALSE(decodeRawObject("[1]"));
  EXPECT_FALSE(decodeRawObject("{bad"));
}

TEST(RawAtPath, NamesReadAsDecoded) {
  // Escapes are decoded, a bad byte reads as U+FFFD, the last duplicate wins.
  auto obj = decodeRawObject("{\"a\\u0062\": 1, \"x\xFF\": 2, \"d\": 3, \"d\": [4]}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*rawAtPath(*obj, "ab"), "1");
  EXPECT_EQ(*rawAtPath(*obj, "x\uFFFD"), "2");
  EXPECT_EQ(*rawAtPath(*obj, "d"), "[4]");
  // Three keys remain, because the two "d" entries collapse into one.
  EXPECT_EQ(obj->size(), 3u);
}

}  // namespace
}  // namespace kelvrin::cmdcore
