/*
 * Tests the Error and Result types. An empty Error means success. Wrap and WithCause build a chain
 * whose message joins each layer with ": ". Is matches a sentinel anywhere in that chain, and As
 * finds the nearest payload of a type.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace kelvrin::base {
namespace {

// A payload for As to find; its code tells which layer of a chain it came from.
struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping success stays success, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Error::Wrap("context", e));
}

TEST(ErrorTest, WrapKeepsChainForIsAndAs) {
  static const Error sentinel = Error::Sentinel("auth placeholder credential");
  Error typed = Error::WithPayload("GET /x returned HTTP 404: Not Found",
                                   std::make_shared<StatusPayload>(404));
  Error wrapped = Error::Wrap("loading", Error::Wrap("request", sentinel));
  EXPECT_EQ(wrapped.message(), "loading: request: auth placeholder credential");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(typed.Is(sentinel));
  // Is goes by identity, not by text: an Error with the sentinel's exact message does not match.
  EXPECT_FALSE(Error("auth placeholder credential").Is(sentinel));

  Error outer = Error::WithCause("lookup failed", typed);
  ASSERT_NE(outer.As<StatusPayload>(), nullptr);
  EXPECT_EQ(outer.As<StatusPayload>()->code, 404);
  EXPECT_EQ(wrapped.As<StatusPayload>(), nullptr);
  EXPECT_EQ(outer.Cause().message(), typed.message());

  // The outer payload hides the one in its cause: As gives 3 here, while the cause's As still
  // gives 404.
  Error both = Error::WithPayload("status 3", std::make_shared<StatusPayload>(3), outer);
  EXPECT_EQ(both.As<StatusPayload>()->code, 3);
  EXPECT_EQ(both.Cause().As<StatusPayload>()->code, 404);
  // A null payload leaves the cause chain whole, so Is still reaches the sentinel two wraps down.
  EXPECT_TRUE(Error::WithPayload("x", nullptr, wrapped).Is(sentinel));
}

TEST(ErrorTest, FormatAcceptsStrings) {
  std::string path = "/tmp/a b";
  std::string_view view = "view";
  EXPECT_EQ(Error::Format("parsing config %s (%s, %d)", path, view, 7).message(),
            "parsing config /tmp/a b (view, 7)");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace kelvrin::base
