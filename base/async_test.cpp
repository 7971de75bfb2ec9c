#include "base/async.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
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

// Polls until `done` holds or thirty seconds have passed.
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// One queued wait on a strand of its own, cancelled through its own signal on that strand (a
// signal is emitted only where its operation runs).
struct QueuedWait : std::enable_shared_from_this<QueuedWait> {
  enum Outcome { Woken, Aborted, Failed };
  using Block = std::function<asio::awaitable<void>(std::function<void()> woken)>;
  static std::shared_ptr<QueuedWait> start(asio::any_io_executor ex, Block block,
                                           std::vector<int>* order, std::mutex* order_mutex, int index) {
    auto w = std::make_shared<QueuedWait>(ex);
    asio::co_spawn(w->strand, run(std::move(block), w, order, order_mutex, index),
                   asio::bind_cancellation_slot(w->signal.slot(), [w](std::exception_ptr) { w->done.set_value(); }));
    return w;
  }
  explicit QueuedWait(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  void cancel() {
    asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
  // False when it never ended.
  bool ended() { return finished.wait_for(30s) == std::future_status::ready; }

  static asio::awaitable<void> run(Block block, std::shared_ptr<QueuedWait> self, std::vector<int>* order,
                                   std::mutex* order_mutex, int index) {
    try {
      std::function<void()> record = [&] {
        std::lock_guard lock(*order_mutex);
        order->push_back(index);
      };
      co_await block(record);
      self->outcome = Woken;
    } catch (const boost::system::system_error& e) {
      self->outcome = e.code() == asio::error::operation_aborted ? Aborted : Failed;
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<Outcome> outcome{Failed};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

// A condition that many coroutines wait for, and how to wake them all.
struct WaitKind {
  const char* name;
  // Waits, and calls `woken` while it still holds what the wait gave.
  QueuedWait::Block block;
  std::function<std::size_t()> queued;
  std::function<void()> wake;
  // Whether `queued` counts exactly the queued waiters, so they are woken in the order started
  // (the others count a waiter just before it queues; a set event wakes all at once anyway).
  bool in_order = true;
  std::function<void()> finish = [] {};
};

WaitKind semaphore_kind(asio::any_io_executor ex) {
  auto sem = AsyncSemaphore::create(ex, 1);
  auto held = std::make_shared<std::optional<AsyncSemaphore::Permit>>(sem->try_acquire());
  // Each waiter gives its permit back as it ends, so one release wakes them all in turn.
  return {"semaphore",
          [sem](std::function<void()> woken) -> asio::awaitable<void> {
            auto permit = co_await sem->acquire();
            woken();
          },
          [sem] { return sem->waiting(); }, [held] { held->reset(); }};
}

WaitKind event_kind(asio::any_io_executor ex) {
  auto event = std::make_shared<AsyncEvent>(ex);
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  return {"event",
          [event, waiting](std::function<void()> woken) -> asio::awaitable<void> {
            ++*waiting;
            co_await event->wait();
            woken();
          },
          [waiting] { return waiting->load(); }, [event] { event->set(); }, false};
}

asio::awaitable<void> drain(std::shared_ptr<Channel<int>> ch) {
  try {
    for (;;) (void)co_await ch->receive();
  } catch (const ChannelClosed&) {
  }
}

WaitKind channel_kind(asio::any_io_executor ex) {
  auto ch = std::make_shared<Channel<int>>(ex, 1);
  ch->try_send(0);
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  // Senders wait for room; the reader drains the channel until every sender is through.
  return {"channel send",
          [ch, waiting](std::function<void()> woken) -> asio::awaitable<void> {
            ++*waiting;
            co_await ch->send(1);
            woken();
          },
          [waiting] { return waiting->load(); },
          [ch, ex] {
            asio::co_spawn(ex, drain(ch), asio::detached);
          },
          false, [ch] { ch->close(); }};
}

}  // namespace

// Waiters leave a queue from its middle when cancelled; the ones around them stay queued, keep
// their own cancellation and are woken in order.
TEST(WaitList, AWaiterCancelledInTheMiddleLeavesTheOthersIntact) {
  Runtime rt(4, 1);
  for (auto make : {semaphore_kind, event_kind, channel_kind}) {
    for (int round = 0; round < 200; ++round) {
      WaitKind kind = make(rt.executor());
      SCOPED_TRACE(::testing::Message() << kind.name << ", round " << round);
      std::mutex order_mutex;
      std::vector<int> order;
      std::vector<std::shared_ptr<QueuedWait>> waits;
      for (int i = 0; i < 5; ++i) {
        waits.push_back(QueuedWait::start(rt.executor(), kind.block, &order, &order_mutex, i));
        // Queued in this order.
        ASSERT_TRUE(eventually([&] { return kind.queued() == static_cast<std::size_t>(i + 1); }));
        std::this_thread::sleep_for(100us);
      }
      waits[2]->cancel();
      ASSERT_TRUE(waits[2]->ended());
      EXPECT_EQ(waits[2]->outcome, QueuedWait::Aborted);
      // Its neighbours can still be cancelled on their own.
      waits[1]->cancel();
      waits[3]->cancel();
      ASSERT_TRUE(waits[1]->ended());
      ASSERT_TRUE(waits[3]->ended());
      EXPECT_EQ(waits[1]->outcome, QueuedWait::Aborted);
      EXPECT_EQ(waits[3]->outcome, QueuedWait::Aborted);
      kind.wake();
      ASSERT_TRUE(waits[0]->ended());
      ASSERT_TRUE(waits[4]->ended());
      EXPECT_EQ(waits[0]->outcome, QueuedWait::Woken);
      EXPECT_EQ(waits[4]->outcome, QueuedWait::Woken);
      kind.finish();
      std::lock_guard lock(order_mutex);
      if (kind.in_order) {
        EXPECT_EQ(order, (std::vector<int>{0, 4}));
      }
      EXPECT_EQ(order.size(), 2u);
    }
  }
}

// Cancellations from the waiters' threads racing the wakes from another: each waiter ends once,
// woken or aborted, and no permit is lost or made.
TEST(WaitList, CancellationsRacingWakesAcrossThreads) {
  Runtime rt(4, 1);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto sem = AsyncSemaphore::create(rt.executor(), 2);
    auto first = sem->try_acquire();
    auto second = sem->try_acquire();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::shared_ptr<QueuedWait>> waits;
    auto block = [sem](std::function<void()>) -> asio::awaitable<void> { (void)co_await sem->acquire(); };
    for (int i = 0; i < 8; ++i)
      waits.push_back(QueuedWait::start(rt.executor(), block, &order, &order_mutex, i));
    ASSERT_TRUE(eventually([&] { return sem->waiting() == 8; }));
    std::thread waker([&] {
      first.reset();
      second.reset();
    });
    for (int i : {1, 3, 4, 6}) waits[static_cast<std::size_t>(i)]->cancel();
    waker.join();
    for (std::size_t i = 0; i < waits.size(); ++i) {
      ASSERT_TRUE(waits[i]->ended()) << "waiter " << i;
      auto outcome = waits[i]->outcome.load();
      if (i == 1 || i == 3 || i == 4 || i == 6)
        EXPECT_NE(outcome, QueuedWait::Failed) << "waiter " << i;
      else
        EXPECT_EQ(outcome, QueuedWait::Woken) << "waiter " << i;
    }
    ASSERT_TRUE(eventually([&] { return sem->available() == 2; }));
    EXPECT_EQ(sem->waiting(), 0u);
  }
}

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
    // Each waiter queues up before the next one arrives.
    ASSERT_TRUE(eventually([&] { return sem->waiting() == static_cast<std::size_t>(i + 1); }));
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
