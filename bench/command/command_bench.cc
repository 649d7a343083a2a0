// Cost of building a command tree the size of kelvrin's (40 groups of 8
// commands with 6 flags each, 24 persistent root flags) and of running one
// leaf command through it: the part of every start that the framework owns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/command/command.h"

namespace {

using kelvrin::Error;
using kelvrin::command::Command;

// Backs the root's 24 persistent flags (16 switches, 6 texts, timeout, rate): BuildTree binds each
// flag to one of these fields, so an Opts must outlive the tree built over it.
struct Opts {
  bool flags[16] = {};
  std::string text[6];
  std::chrono::nanoseconds timeout{};
  double rate = 0;
};

// Backs the six flags of one leaf; each leaf gets its own, so no two leaves share a field.
struct LeafOpts {
  std::string user_id, name, body;
  int64_t limit = 0;
  bool stdin_body = false, all = false;
};

// Builds 40 groups of 8 leaves, 320 leaves with 6 flags each, 1,920 leaf flags, under a root with
// 24 persistent flags. Flags point into `o` and into `leaves`. The LeafOpts are held by unique_ptr
// so that their addresses stay put when `leaves` reallocates.
std::unique_ptr<Command> BuildTree(Opts& o, std::vector<std::unique_ptr<LeafOpts>>& leaves) {
  auto root = std::make_unique<Command>("kelvrin");
  root->short_help = "Kelvrin CLI";
  root->silence_usage = true;
  auto& pf = root->PersistentFlags();
  for (int i = 0; i < 16; i++) {
    pf.BoolVar(&o.flags[i], "switch-" + std::to_string(i), false, "A persistent switch of the root command");
  }
  for (int i = 0; i < 6; i++) {
    pf.StringVar(&o.text[i], "text-" + std::to_string(i), "", "A persistent text option of the root");
  }
  pf.DurationVar(&o.timeout, "timeout", std::chrono::seconds(60), "Request timeout");
  pf.Float64Var(&o.rate, "rate-limit", 0, "Max requests per second (0 to disable)");
  for (int g = 0; g < 40; g++) {
    auto group = std::make_unique<Command>("group-" + std::to_string(g));
    group->short_help = "A group of endpoint commands";
    // The even-numbered groups, 20 of the 40, are hidden.
    group->hidden = g % 2 == 0;
    group->annotations["mcp:read-only"] = "true";
    for (int c = 0; c < 8; c++) {
      auto leaf = std::make_unique<Command>("command-" + std::to_string(c) + " <id>");
      leaf->short_help = "An endpoint command";
      leaf->example = "  kelvrin group command 550e8400-e29b-41d4-a716-446655440000";
      leaf->annotations["cli:endpoint"] = "group.command";
      leaf->annotations["cli:method"] = "GET";
      leaf->annotations["cli:path"] = "/v1/things/{id}";
      leaves.push_back(std::make_unique<LeafOpts>());
      LeafOpts* lo = leaves.back().get();
      leaf->Flags().StringVar(&lo->user_id, "user-id", "", "Publisher user ID");
      leaf->Flags().StringVar(&lo->name, "name", "", "Name of the resource");
      leaf->Flags().Int64Var(&lo->limit, "limit", 0, "Maximum number of results");
      leaf->Flags().BoolVar(&lo->all, "all", false, "Fetch every page");
      leaf->Flags().StringVar(&lo->body, "body-json", "", "Provide the full request body as a JSON object string");
      leaf->Flags().BoolVar(&lo->stdin_body, "stdin", false, "Read request body as JSON from stdin");
      // The leaf does nothing and returns an empty Error, so the time measured is the framework's
      // parsing and dispatch.
      leaf->run = [](Command&, const std::vector<std::string>&) { return Error(); };
      group->AddCommand(std::move(leaf));
    }
    root->AddCommand(std::move(group));
  }
  return root;
}

void BM_BuildTree(benchmark::State& state) {
  // The tree is built and also destroyed within each iteration, so both costs are timed.
  for (auto _ : state) {
    Opts o;
    std::vector<std::unique_ptr<LeafOpts>> leaves;
    auto root = BuildTree(o, leaves);
    benchmark::DoNotOptimize(root.get());
  }
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMicrosecond);

void BM_BuildAndRunLeaf(benchmark::State& state) {
  // The writers are made once and reused; only the tree is rebuilt for each run.
  kelvrin::command::StringWriter out, err;
  for (auto _ : state) {
    Opts o;
    std::vector<std::unique_ptr<LeafOpts>> leaves;
    auto root = BuildTree(o, leaves);
    root->SetOut(&out);
    root->SetErr(&err);
    // This reaches the last group and its last leaf, with one positional argument. It mixes a root
    // persistent switch given at the leaf, a flag whose value is the next argument, and one given
    // with `=`.
    auto r = root->ExecuteC({"group-39", "command-7", "abc", "--switch-3", "--timeout", "5s", "--limit=10"});
    benchmark::DoNotOptimize(r.error);
  }
}
BENCHMARK(BM_BuildAndRunLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
