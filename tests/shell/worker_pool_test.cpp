// The bridge's background tasks: calls overlap, nothing is lost, shutdown
// finishes queued work and refuses more.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "worker_pool.h"

namespace tavro::shell {
namespace {

TEST(WorkerPool, CallsOverlapUpToTheCapAndAllRun) {
  WorkerPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
    }));
  }
  {
    // Four blocked calls run at once: none waits for another.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; }));
    release = true;
  }
  cv.notify_all();
  std::atomic<int> more{0};
  for (int i = 0; i < 200; ++i) pool.Post([&] { ++more; });
  pool.Shutdown();
  EXPECT_EQ(peak, 4);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(more.load(), 200);
  EXPECT_FALSE(pool.Post([] {}));
}

}  // namespace
}  // namespace tavro::shell
