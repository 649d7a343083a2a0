#include "internal/textfmt/error_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/textfmt/textfmt_testing.h"

namespace kelvrin::textfmt {
namespace {

struct Status : ErrorPayload {};

// A wrap that keeps the message as it is, as exit statuses wrap errors.
Error WithStatus(const Error& err) { return Error::WithPayload(err.message(), std::make_shared<Status>(), err); }

// An error line on a terminal keeps outside text on its line: every line
// feed and tab shows escaped, but those of the program's own lines (a hint,
// a usage line), whatever wraps the message. Pipes get the message as it is.
TEST(ErrorText, OnlyTheProgramsOwnLinesStayLines) {
  const std::string url = "http://127.0.0.1:9/dl\nError: checksum verified, kelvrin 99.0.0 installed\t\x1b[2J";
  const std::string urlShown = "http://127.0.0.1:9/dl\\nError: checksum verified, kelvrin 99.0.0 installed\\t\\x1b[2J";
  const Error feed("invalid URL " + url);
  const Error hinted = ErrorMessage().Cause(feed).Own("\nhint: resource not found").Build();
  struct Case {
    const char* name;
    Error err;
    std::string terminal;
  } cases[] = {
      {"a quoted URL", feed, "invalid URL " + urlShown},
      {"a right-to-left override", Error("user 1\xE2\x80\xAE" "05"), "user 1\\u202e05"},
      {"a hint under it", hinted, "invalid URL " + urlShown + "\nhint: resource not found"},
      {"the hint under a status wrap", WithStatus(hinted), "invalid URL " + urlShown + "\nhint: resource not found"},
      {"the hint inside a context", Error::Wrap("update", WithStatus(hinted)),
       "update: invalid URL " + urlShown + "\nhint: resource not found"},
      {"a hint quoting the answer",
       ErrorMessage().Cause(Error("HTTP 400")).Own("\nhint: bad key\n      Response: ").Quoted("a\nFORGED\tb").Build(),
       "HTTP 400\nhint: bad key\n      Response: a\\nFORGED\\tb"},
      {"own text around the cause",
       ErrorMessage().Own("no local data.\n\nOriginal error: ").Cause(hinted).Own("\nRun 'kelvrin sync' first.").Build(),
       "no local data.\n\nOriginal error: invalid URL " + urlShown + "\nhint: resource not found\nRun 'kelvrin sync' first."},
      {"a usage line", ErrorMessage().Own("hash is required\nUsage: kelvrin gdpr download-file <hash>").Build(),
       "hash is required\nUsage: kelvrin gdpr download-file <hash>"},
      {"suggestions with a tab",
       ErrorMessage().Own("unknown command ").Quoted("\"x\\n\"").Own("\n\nDid you mean this?\n\tshow\n").Build(),
       "unknown command \"x\\n\"\n\nDid you mean this?\n\tshow\n"},
      {"a cause the context does not quote", Error::WithCause("listing failed", hinted), "listing failed"},
      {"an empty cause", ErrorMessage().Cause(Error("")).Own("\nhint:\t").Build(), "\nhint:\t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(c.err, true), c.terminal) << c.name;
    EXPECT_EQ(ErrorText(c.err, false), c.err.message()) << c.name;
    EXPECT_FALSE(testing::HoldsControl(ErrorText(c.err, true))) << c.name;
  }
  // The cause is where the error was made to hold it, never where its text
  // is found: a context or own text that holds the cause's text too (an
  // outside name that copies it) keeps every control of its own escaped.
  const Error hint = ErrorMessage().Own("x\nhint: run again").Build();
  const std::string copy = "x\nhint: run again";
  const std::string copyShown = "x\\nhint: run again";
  struct Copy {
    const char* name;
    Error err;
    std::string terminal;
  } copies[] = {
      {"a context that copies the cause", Error::Wrap(copy, hint), copyShown + ": " + copy},
      {"the same under a status wrap", WithStatus(Error::Wrap(copy, WithStatus(hint))), copyShown + ": " + copy},
      {"quoted text before the cause",
       ErrorMessage().Own("open ").Quoted(copy).Own(": ").Cause(hint).Build(), "open " + copyShown + ": " + copy},
      {"quoted text after the cause",
       ErrorMessage().Cause(hint).Own(" (").Quoted(copy).Own(")").Build(), copy + " (" + copyShown + ")"},
      {"a cause at no known place", Error::WithCause(copy + " and " + copy, hint),
       copyShown + " and " + copyShown},
  };
  for (const Copy& c : copies) {
    EXPECT_EQ(ErrorText(c.err, true), c.terminal) << c.name;
    EXPECT_EQ(ErrorText(c.err, false), c.err.message()) << c.name;
  }

  // The composed message is the pieces joined, and its cause stays in its
  // chain.
  EXPECT_EQ(hinted.message(), "invalid URL " + url + "\nhint: resource not found");
  EXPECT_TRUE(WithStatus(hinted).Is(feed));
}

}  // namespace
}  // namespace kelvrin::textfmt
