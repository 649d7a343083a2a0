// A test fixture for running the built kelvrin as a user would against a
// fake service: a fresh user account (Sandbox) and a FakeService on
// 127.0.0.1 that every run is pointed at, with the credentials the test
// names.
//
//   class RewardsE2E : public kelvrin::testing::KelvrinServiceTest {
//    protected:
//     RewardsE2E() : KelvrinServiceTest({.creds = {.app_token = "app-token"}}) {}
//   };
//
//   TEST_F(RewardsE2E, Reads) {
//     svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, "{}"));
//     RunResult r = Run({"rewards", "level-info", "--user-id", "U"});
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"

namespace kelvrin::testing {

// What the runs of a KelvrinServiceTest are given.
struct ServiceSetup {
  ServiceCredentials creds{};
  // When set, KELVRIN_MANAGEMENT_BASE_URL is the service's base URL followed
  // by this path ("" for the base URL itself).
  std::optional<std::string> management_path{};
  // How the fake service runs.
  FakeService::Options service{};
};

class KelvrinServiceTest : public ::testing::Test {
 protected:
  explicit KelvrinServiceTest(ServiceSetup setup) : svc_(setup.service), setup_(std::move(setup)) {}

  // `opts` with the service's environment added; variables already in
  // `opts` are kept.
  RunOptions Options(RunOptions opts = {}) const {
    if (setup_.management_path) {
      opts.env.emplace("KELVRIN_MANAGEMENT_BASE_URL", svc_.base_url() + *setup_.management_path);
    }
    AddServiceEnv(opts, svc_.base_url(), setup_.creds);
    return opts;
  }
  // Runs kelvrin to the end with Options(opts) (see RunKelvrin).
  RunResult Run(const std::vector<std::string>& args, RunOptions opts = {}) {
    return RunKelvrin(sb_, args, Options(std::move(opts)));
  }
  // The same with standard output on a terminal and standard error on a pipe.
  RunResult RunOnTerminal(const std::vector<std::string>& args, RunOptions opts = {}) {
    return RunKelvrinOnTerminal(sb_, args, Options(std::move(opts)));
  }

  FakeService svc_;
  Sandbox sb_;

 private:
  ServiceSetup setup_;
};

}  // namespace kelvrin::testing
