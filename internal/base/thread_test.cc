#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelvrin::base {
namespace {

// What a thread's work holds, and whether the work ran.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  void Ran() {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  }
  bool WaitRan() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran; });
  }
};

TEST(ThreadTest, WorkRunsOnAThreadOfItsOwnOrIsDroppedWithAnError) {
  auto seen = std::make_shared<Seen>();
  // Started: joinable and detached alike run their work.
  auto t = MakeThread([seen] { seen->Ran(); });
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->join();
  EXPECT_TRUE(seen->ran);
  seen = std::make_shared<Seen>();
  ASSERT_FALSE(StartThread([seen] { seen->Ran(); }));
  EXPECT_TRUE(seen->WaitRan());

  // Not started: an error saying so, the work destroyed unrun with what it
  // holds; the next start is served again.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    auto held = std::make_shared<Seen>();
    std::weak_ptr<Seen> gone = held;
    FailThreadStartsForTest(1);
    auto work = [held = std::move(held)] { held->Ran(); };
    Error err = detached ? StartThread(std::move(work)) : MakeThread(std::move(work)).error();
    EXPECT_EQ(err.message(), "cannot start a thread: Resource temporarily unavailable");
    EXPECT_TRUE(gone.expired());
    auto next = MakeThread([] {});
    ASSERT_TRUE(next.ok());
    next->join();
  }
}

}  // namespace
}  // namespace kelvrin::base
