#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/threads.hpp"

using namespace quorin;
using namespace std::chrono_literals;

// An owner waits for its group before the state the threads hold goes: a
// thread counts until its body returned and what the body held is released.
TEST(ThreadGroup, CountsAThreadUntilWhatItHeldIsGone) {
  core::ThreadGroup group;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> seen = held;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::thread t = group.spawn([held = std::move(held), started] { started.wait(); });
  EXPECT_EQ(group.live(), 1);
  EXPECT_FALSE(group.wait_idle(0ms));
  go.set_value();
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(group.live(), 0);
  t.join();
}
