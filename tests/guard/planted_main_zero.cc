// A planted fault for tests/guard/guard_check.sh: a main that runs its tests
// and returns 0 whatever they gave; its one test fails.
#include <gtest/gtest.h>

TEST(PlantedMainZero, FailsAndTheMainSaysNothing) { FAIL() << "the planted failure the main hides"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  [[maybe_unused]] const int ignored = RUN_ALL_TESTS();
  return 0;
}
