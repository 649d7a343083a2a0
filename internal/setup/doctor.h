// `kelvrin doctor`: a fixed list of checks, each with a status (PASS, FAIL,
// NOT_RUN), the kind of evidence behind it, a message and a next action. It
// proves only what the command line can observe: the configuration loads,
// and one live GET shows whether the API answers and accepts the App Token.
// Implementation, staging and production are always NOT_RUN.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string evidence_source;
  std::string message;
  std::string next_action;
};

struct doctorReport {
  std::vector<DoctorCheck> checks;
};

// The two probe rows (api, credentials) judged from the answer body and the
// request's error.
std::vector<DoctorCheck> doctorProbeChecks(std::string_view body, const Error& err);

// The protection service whose challenge page the body looks like, or "".
std::string looksLikeDoctorInterstitial(std::string_view body);

// Applies --fail-on ("", "error", "stale", "warn") to the report.
Error doctorExitForFailOn(std::string_view failOn, const doctorReport& report);

std::unique_ptr<command::Command> newDoctorCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
