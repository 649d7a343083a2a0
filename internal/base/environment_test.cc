/*
 * Checks set, unset and empty values, the order of entries, and that FromProcess takes a snapshot
 * of the environment.
 */
#include "internal/base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvrin::base {
namespace {

TEST(Environment, ValuesSetAndUnset) {
  Environment env{{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Lookup("EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env.Lookup("NONE"), std::nullopt);
  EXPECT_EQ(env.Get("NONE"), "");
  env.Set("B", "x=y");
  env.Unset("A");
  EXPECT_FALSE(env.Has("A"));
  // "B" sorts before "EMPTY", "=" inside a value is kept, and an empty value still appears.
  EXPECT_EQ(env.Entries(), (std::vector<std::string>{"B=x=y", "EMPTY="}));
}

TEST(Environment, FromProcessReadsWhatGetenvReads) {
  ::setenv("KELVRIN_ENVIRONMENT_TEST", "a=b c", 1);
  // The variable is unset right after the read, so the lookup below shows the snapshot kept it.
  Environment env = Environment::FromProcess();
  ::unsetenv("KELVRIN_ENVIRONMENT_TEST");
  EXPECT_EQ(env.Lookup("KELVRIN_ENVIRONMENT_TEST"), std::optional<std::string>("a=b c"));
  // A snapshot: later changes to the process do not reach it.
  EXPECT_TRUE(env.Has("KELVRIN_ENVIRONMENT_TEST"));
}

}  // namespace
}  // namespace kelvrin::base
