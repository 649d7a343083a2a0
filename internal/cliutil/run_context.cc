#include "internal/cliutil/run_context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "internal/base/thread.h"

namespace kelvrin::cliutil {

struct RunContext::State {
  Context ctx;
  sigset_t watched;
  sigset_t old_mask;
  std::atomic<bool> stopping{false};
  std::atomic<int> signal{0};
  std::thread watcher;
};

namespace {

// Waits for a watched signal. The destructor wakes it with a signal sent
// to this thread alone from this process once `stopping` is set; anything
// else is a signal from outside and cancels the run.
void Watch(RunContext::State* s) {
  for (;;) {
    siginfo_t info{};
    int sig = sigwaitinfo(&s->watched, &info);
    if (sig < 0) continue;  // EINTR
    if (s->stopping.load() && info.si_pid == getpid()) return;
    s->signal.store(sig);
    s->ctx.Cancel();
    return;
  }
}

}  // namespace

RunContext::RunContext() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->watched);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&state_->watched, sig);
  }
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->old_mask);
  if (!sigisemptyset(&state_->watched)) {
    auto watcher = base::MakeThread([s = state_.get()] { Watch(s); });
    if (watcher.ok()) {
      state_->watcher = std::move(*watcher);
    } else {
      // No thread to wait for them: the signals act as they did before.
      pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
    }
  }
}

RunContext::~RunContext() {
  State& s = *state_;
  if (s.watcher.joinable()) {
    s.stopping.store(true);
    if (s.signal.load() == 0) {
      // Wakes the watcher with a watched signal meant for it alone. Had it
      // just taken a signal from outside, this one dies with its thread.
      pthread_kill(s.watcher.native_handle(), sigismember(&s.watched, SIGINT) == 1 ? SIGINT : SIGTERM);
    }
    s.watcher.join();
  }
  if (const int sig = s.signal.load(); sig != 0) EndBySignal(sig);
  // A signal that came after the run ended is delivered as the old mask
  // allows: it ends the process as it would have without a watcher.
  pthread_sigmask(SIG_SETMASK, &s.old_mask, nullptr);
}

void EndBySignal(int sig) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}

const Context& RunContext::ctx() const { return state_->ctx; }

int RunContext::signal() const { return state_->signal.load(); }

}  // namespace kelvrin::cliutil
