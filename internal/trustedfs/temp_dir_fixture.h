// The fixture of the tests of files the package writes: a folder of their
// own, removed with all in it after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {

class TempDirTest : public ::testing::Test {
 protected:
  kelvrin::testing::TempDir tmp_;
  std::filesystem::path dir_{tmp_.path()};
};

}  // namespace kelvrin::trustedfs
