// The worker pool: jobs run off the loop, results and errors come back on it,
// the queue is bounded and served in arrival order.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop/task.hpp"
#include "loop/worker_pool.hpp"

namespace vasmid::loop {
namespace {

// Runs body on ioc until it ends (at most 10 s); false when it did not end.
bool run_until_done(asio::io_context& ioc, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    ioc.stop();
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(std::chrono::seconds(10));
  return done;
}

TEST(WorkerPool, RunsJobsOffTheLoopAndResumesOnIt) {
  asio::io_context ioc;
  WorkerPool pool(ioc.get_executor(), 2, 4);
  const auto loop_thread = std::this_thread::get_id();
  ASSERT_TRUE(run_until_done(ioc, [&]() -> asio::awaitable<void> {
    const std::thread::id worker = co_await pool.run([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);

    auto copy = [s = std::string("kopie")] { return s + "!"; };
    std::string text = co_await pool.run(std::move(copy));
    EXPECT_EQ(text, "kopie!");

    bool ran = false;
    co_await pool.run([&ran] { ran = true; });
    EXPECT_TRUE(ran);

    std::string caught;
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("kaputt"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "kaputt");
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }));
}

// The job waits for the loop: it can only end if the loop keeps turning.
TEST(WorkerPool, TheLoopKeepsTurningWhileAJobRuns) {
  asio::io_context ioc;
  WorkerPool pool(ioc.get_executor(), 1, 1);
  std::promise<void> loop_turned;
  auto ticker = [&]() -> asio::awaitable<void> {
    co_await sleep_for(0.01);
    loop_turned.set_value();
  };
  ASSERT_TRUE(run_until_done(ioc, [&]() -> asio::awaitable<void> {
    spawn(ioc.get_executor(), ticker(), "ticker");
    auto wait_for_the_loop = [turned = loop_turned.get_future()]() mutable {
      return turned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    const bool waited = co_await pool.run(std::move(wait_for_the_loop));
    EXPECT_TRUE(waited);
  }));
}

// More threads than places: never more than max_jobs at once, and with one
// thread the callers are served in the order they came.
TEST(WorkerPool, TheQueueIsBoundedAndServedInOrder) {
  struct Case {
    std::size_t threads, max_jobs;
  } cases[] = {{3, 2}, {1, 2}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.max_jobs) + " places");
    asio::io_context ioc;
    WorkerPool pool(ioc.get_executor(), c.threads, c.max_jobs);
    std::atomic<int> running = 0, most = 0;
    std::vector<int> finished;
    constexpr int kCallers = 8;
    auto caller = [&](int i) -> asio::awaitable<void> {
      auto job = [&running, &most, i] {
        const int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
        // Long enough for a further job to overlap if the bound let it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return i;
      };
      finished.push_back(co_await pool.run(std::move(job)));
    };
    ASSERT_TRUE(run_until_done(ioc, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCallers; ++i) spawn(ioc.get_executor(), caller(i), "caller");
      while (finished.size() < kCallers) co_await sleep_for(0.002);
    }));
    EXPECT_LE(most, static_cast<int>(c.max_jobs));
    if (c.threads == 1 || c.max_jobs == 1) {
      EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    }
  }
}

// A job that was handed over always runs, even when the pool goes away first:
// none is dropped from the queue.
TEST(WorkerPool, DestructionRunsTheJobsHandedOver) {
  asio::io_context ioc;
  auto pool = std::make_unique<WorkerPool>(ioc.get_executor(), 1, 2);
  std::atomic<int> done = 0;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto job = [&done, opened] {
    opened.wait();
    ++done;
  };
  for (int i = 0; i < 2; ++i) asio::co_spawn(ioc, pool->run(job), asio::detached);
  // The first job holds the only thread; the second is handed over behind it.
  while (ioc.poll() > 0) {}
  gate.set_value();
  pool.reset();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace vasmid::loop
