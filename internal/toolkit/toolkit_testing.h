// A small command tree for in-process tests of the integration toolkit's
// groups: a root with the output options the toolkit reads, writers that
// collect what the commands print, and the exit status of each run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/command/command.h"

namespace kelvrin::toolkit::testing {

struct ToolkitRun {
  int status = 0;
  std::string out;
  std::string err;     // the framework's error line
  std::string message; // the error's message ("" on success)
};

class ToolkitTree {
 public:
  ToolkitTree() : root_(std::make_unique<command::Command>("kelvrin")) {
    command::FlagSet& pf = root_->PersistentFlags();
    pf.BoolVar(&flags_.asJSON, "json", false, "Output as JSON");
    pf.BoolVar(&flags_.compact, "compact", false, "compact");
    pf.BoolVar(&flags_.csv, "csv", false, "csv");
    pf.BoolVar(&flags_.quiet, "quiet", false, "quiet");
    pf.BoolVar(&flags_.agent, "agent", false, "agent");
    pf.BoolVar(&flags_.dryRun, "dry-run", false, "dry run");
    pf.StringVar(&flags_.selectFields, "select", "", "select");
    root_->silence_usage = true;
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  cmdcore::rootFlags& flags() { return flags_; }
  command::Command& root() { return *root_; }
  void Add(std::unique_ptr<command::Command> group) { root_->AddCommand(std::move(group)); }

  // Runs one command line. Flags keep the values of earlier runs, so tests
  // use a fresh tree per command line (see RunToolkit).
  ToolkitRun Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    auto outcome = root_->ExecuteC(args);
    Error e = outcome.error;
    if (e && e.As<cmdcore::cliError>() == nullptr && cmdcore::isCommandUsageError(e)) e = cmdcore::usageErr(e);
    return ToolkitRun{cmdcore::exitCodeOf(e), out_.str(), err_.str(), e ? e.message() : ""};
  }

 private:
  cmdcore::rootFlags flags_;
  std::unique_ptr<command::Command> root_;
  command::StringWriter out_, err_;
};

// Builds a fresh tree with the groups that `build` returns and runs one
// command line on it.
template <typename Build>
ToolkitRun RunToolkit(Build build, const std::vector<std::string>& args) {
  ToolkitTree tree;
  for (auto& group : build(tree.flags())) tree.Add(std::move(group));
  return tree.Run(args);
}

}  // namespace kelvrin::toolkit::testing
