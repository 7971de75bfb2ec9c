#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

struct Where {
  std::thread::id id;
  std::string name;
};

Where here() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return {std::this_thread::get_id(), name};
}

Where run_on(const asio::any_io_executor& ex) {
  std::promise<Where> where;
  asio::post(ex, [&where] { where.set_value(here()); });
  return where.get_future().get();
}

TEST(SessionContexts, EachIsOneThreadOfItsOwnAndTheyAreHandedOutInTurn) {
  Runtime runtime(2, 1, 3);
  ASSERT_EQ(runtime.session_contexts(), 3u);
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 7; ++i) executors.push_back(runtime.session_executor());

  std::vector<std::thread::id> threads;
  for (const auto& ex : executors) {
    const Where first = run_on(ex);
    EXPECT_EQ(first.name.rfind("korvane-sess-", 0), 0u) << first.name;
    // Every piece of work given to one executor runs on the same thread.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(run_on(ex).id, first.id);
    threads.push_back(first.id);
  }
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.begin() + 3).size(), 3u);
  for (std::size_t i = 3; i < threads.size(); ++i) EXPECT_EQ(threads[i], threads[i % 3]) << i;
  EXPECT_EQ(run_on(runtime.executor()).name.rfind("korvane-rt-", 0), 0u);
}

// Whether a task spawned on `ex` runs on a strand of its own.
bool task_takes_a_strand(const asio::any_io_executor& ex) {
  std::promise<bool> strand;
  const TaskHandle task = TaskHandle::spawn(ex, [&strand]() -> asio::awaitable<void> {
    const auto own = co_await asio::this_coro::executor;
    strand.set_value(own.target<asio::strand<asio::any_io_executor>>() != nullptr);
  });
  const bool taken = strand.get_future().get();
  task.join();
  return taken;
}

TEST(SessionContexts, TasksThereNeedNoStrand) {
  Runtime runtime(2, 1, 2);
  EXPECT_TRUE(runs_single_threaded(runtime.session_executor()));
  EXPECT_FALSE(runs_single_threaded(runtime.executor()));
  EXPECT_FALSE(task_takes_a_strand(runtime.session_executor()));
  // The pool's threads run handlers side by side, so a task there keeps its strand.
  EXPECT_TRUE(task_takes_a_strand(runtime.executor()));
}

TEST(SessionContexts, OnePerCoreByDefault) {
  Runtime runtime(1, 1);
  EXPECT_EQ(runtime.session_contexts(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(SessionContexts, StartOnlyWhenAskedFor) {
  // A run time that never opens a session keeps no session threads.
  Runtime runtime(1, 1, 2);
  std::size_t named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("korvane-sess-", 0) == 0) ++named;
  }
  EXPECT_EQ(named, 0u);
}

// Posts `work` to `ex` when it goes: pending work of one context that still reaches another.
struct PostsWhenDropped {
  PostsWhenDropped(asio::any_io_executor ex, std::shared_ptr<std::atomic<int>> ran) : ex(std::move(ex)), ran(std::move(ran)) {}
  PostsWhenDropped(const PostsWhenDropped&) = delete;
  asio::any_io_executor ex;
  std::shared_ptr<std::atomic<int>> ran;
  ~PostsWhenDropped() {
    asio::post(ex, [ran = ran] { ++*ran; });
  }
};

asio::awaitable<void> wait_long(std::shared_ptr<PostsWhenDropped>) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(SessionContexts, PendingWorkOnEverySideIsDroppedAtTheEnd) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    Runtime runtime(2, 1, 2);
    const auto session = runtime.session_executor();
    // Waiting work on a session context that reaches the main context as it goes, and the other
    // way round; neither may run its post, and nothing may touch a context that is gone.
    asio::co_spawn(session, wait_long(std::make_shared<PostsWhenDropped>(runtime.executor(), ran)),
                   asio::detached);
    asio::co_spawn(runtime.executor(),
                   wait_long(std::make_shared<PostsWhenDropped>(session, ran)), asio::detached);
    EXPECT_EQ(run_on(session).name.rfind("korvane-sess-", 0), 0u);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ran->load(), 0);
}

TEST(SessionContexts, WorkGivenAfterTheShutDownIsDropped) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  Runtime runtime(1, 1, 2);
  runtime.shutdown();
  // Asked for the first time after the end: the contexts exist, but nothing runs them.
  asio::post(runtime.session_executor(), [ran] { ++*ran; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace korvane::base
