// Shared pieces of the local-data tests: a scripted getter in place of the
// API client, a real store in a temporary folder, and a small command tree.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/api_error.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/command/command.h"
#include "internal/localdata/sync_loop.h"
#include "internal/store/store.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::localdata::testing {

struct GetCall {
  std::string path;
  client::Params params;
};

// Answers each GET from a function of the path, the query and the number of
// earlier calls of that getter; records every call. With `dry_run` set,
// every GET is answered as the client answers in a dry run.
class ScriptedGetter : public syncGetter {
 public:
  using Answer = std::function<Result<std::string>(const std::string& path,
                                                   const client::Params& params, int call)>;
  explicit ScriptedGetter(Answer answer, double rate = 0) : answer_(std::move(answer)), rate_(rate) {}
  Result<client::Response> Get(const cliutil::Context&, std::string_view path,
                               const client::Params& params) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = static_cast<int>(calls_.size());
      calls_.push_back({std::string(path), params});
    }
    if (dry_run) return client::Response{.dry_run = true};
    auto body = answer_(std::string(path), params, n);
    if (!body.ok()) return body.error();
    return client::Response{.data = std::move(*body), .status = 200};
  }
  bool dry_run = false;
  double RateLimit() const override { return rate_; }
  std::vector<GetCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  double rate_;
  mutable std::mutex mu_;
  std::vector<GetCall> calls_;
};

// An HTTP failure as the client reports it.
inline Error HTTPError(int status, const std::string& body, const std::string& path = "/p") {
  return client::MakeAPIError("GET", path, status, body);
}

// A page of n objects with ids prefix0..prefix(n-1).
inline std::string ObjectArray(int n, const std::string& prefix = "o") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":\"" + prefix + std::to_string(i) + "\",\"name\":\"item " + prefix +
           std::to_string(i) + "\"}";
  }
  return out + "]";
}

// A real store in a temporary folder; warnings collected.
class TestStore {
 public:
  TestStore() {
    store::Options o;
    o.warn = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_ += line;
    };
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), path(), o);
    if (st.ok()) st_ = std::move(*st);
  }
  ~TestStore() {
    if (st_) (void)st_->Close();
  }
  std::string path() const { return dir_.Join("data.db"); }
  store::Store& operator*() { return *st_; }
  store::Store* operator->() { return st_.get(); }
  std::string warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  void Close() {
    if (st_) (void)st_->Close();
    st_.reset();
  }

 private:
  kelvrin::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::mutex mu_;
  std::string warnings_;
};

struct TreeRun {
  int status = 0;
  std::string out;
  std::string err;
  std::string message;
};

// A root with the persistent options the local-data commands read.
class LocalTree {
 public:
  LocalTree() : root_(std::make_unique<command::Command>("kelvrin")) {
    command::FlagSet& pf = root_->PersistentFlags();
    pf.BoolVar(&flags_.asJSON, "json", false, "json");
    pf.BoolVar(&flags_.dryRun, "dry-run", false, "dry run");
    pf.StringVar(&flags_.dataSource, "data-source", "auto", "data source");
    pf.DurationVar(&flags_.maxAge, "max-age", std::chrono::minutes(30), "max age");
    pf.StringVar(&flags_.selectFields, "select", "", "select");
    root_->silence_usage = true;
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }
  cmdcore::rootFlags& flags() { return flags_; }
  void Add(std::unique_ptr<command::Command> cmd) { root_->AddCommand(std::move(cmd)); }
  TreeRun Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    Error e = root_->ExecuteC(args).error;
    if (e && e.As<cmdcore::cliError>() == nullptr && cmdcore::isCommandUsageError(e)) e = cmdcore::usageErr(e);
    return TreeRun{cmdcore::exitCodeOf(e), out_.str(), err_.str(), e ? e.message() : ""};
  }

 private:
  cmdcore::rootFlags flags_;
  std::unique_ptr<command::Command> root_;
  command::StringWriter out_, err_;
};

}  // namespace kelvrin::localdata::testing
