#include "base/async.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"

using namespace korvane::base;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine on the run time and waits for it from the test thread.
template <typename T>
T run(Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncSemaphore, ServesWaitersInArrivalOrder) {
  Runtime rt(4);
  auto sem = AsyncSemaphore::create(rt.executor(), 1);
  auto first = sem->try_acquire();
  ASSERT_TRUE(first.has_value());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto permit = co_await sem->acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    }, asio::use_future));
    // Let each waiter queue up before the next one arrives.
    std::this_thread::sleep_for(20ms);
  }
  first->release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(AsyncSemaphore, CancelledWaitTakesNoPermit) {
  Runtime rt(2);
  auto sem = AsyncSemaphore::create(rt.executor(), 1);
  auto held = sem->try_acquire();
  bool timed_out = run(rt, [&]() -> asio::awaitable<bool> {
    auto r = co_await (sem->acquire() || sleep_for(30ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  held->release();
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_TRUE(sem->try_acquire().has_value());
}

TEST(CancelToken, StopsAnOperationAndRunsCallbacks) {
  Runtime rt(2);
  CancelToken token(rt.executor());
  std::atomic<int> calls{0};
  token.on_cancel([&] { ++calls; });
  auto fut = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    auto r = co_await (sleep_for(10s) || token.wait());
    co_return static_cast<int>(r.index());
  }, asio::use_future);
  std::this_thread::sleep_for(20ms);
  token.cancel();
  token.cancel();
  EXPECT_EQ(fut.get(), 1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(token.cancelled());
  token.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(OneShot, DeliversOneValueOrClosed) {
  Runtime rt(2);
  OneShot<std::string> shot(rt.executor());
  EXPECT_TRUE(shot.set("reply"));
  EXPECT_FALSE(shot.set("second"));
  EXPECT_EQ(run(rt, shot.wait()), "reply");

  OneShot<int> dropped(rt.executor());
  dropped.close();
  EXPECT_THROW(run(rt, dropped.wait()), ChannelClosed);
}

TEST(Channel, BoundedAndClosable) {
  Runtime rt(2);
  Channel<int> ch(rt.executor(), 2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(run(rt, ch.receive()), 1);
  EXPECT_EQ(run(rt, ch.receive()), 2);
  ch.close();
  EXPECT_THROW(run(rt, ch.receive()), ChannelClosed);
}

TEST(TaskHandle, AbortEndsTheTaskAndJoinWaits) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  auto task = TaskHandle::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await sleep_for(10s);
    reached_end = true;
  });
  EXPECT_FALSE(task.finished());
  task.abort();
  task.join();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(reached_end.load());
  // Joining from another coroutine after the end returns at once.
  run(rt, task.join_async());
}

TEST(Runtime, BlockingWorkResumesOnTheRunTime) {
  Runtime rt(2, 1);
  auto value = run(rt, [&]() -> asio::awaitable<int> {
    int v = co_await rt.spawn_blocking([] { return 41; });
    co_await rt.spawn_blocking([] {});
    co_return v + 1;
  }());
  EXPECT_EQ(value, 42);
}

// A waiter woken from another thread may resume before wait() has finished releasing its lock;
// it must be able to lock again at once.
TEST(WaitList, AWaiterWokenFromAnotherThreadLocksAgainAtOnce) {
  Runtime rt(4, 1);
  auto list = std::make_shared<WaitList>(rt.executor());
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done) {
      std::unique_lock lock(*list->mutex);
      list->wake_one();
    }
  });
  auto rounds = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<int> {
        int n = 0;
        for (; n < 50000; ++n) {
          std::unique_lock lock(*list->mutex);
          co_await list->wait(lock);
          lock.lock();
        }
        co_return n;
      },
      asio::use_future);
  std::string failure;
  int n = 0;
  try {
    n = rounds.get();
  } catch (const std::exception& e) {
    failure = e.what();  // "Resource deadlock avoided" when the handover races
  }
  done = true;
  waker.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(n, 50000);
}
