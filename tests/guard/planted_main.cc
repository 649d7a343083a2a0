// A planted fault for tests/guard/guard_check.sh: a main that returns 0
// before it runs its tests (but lists them), whose one test would fail.
#include <gtest/gtest.h>

TEST(PlantedMain, FailsWhenItRuns) { FAIL() << "the planted test ran"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) return 0;
  return RUN_ALL_TESTS();
}
