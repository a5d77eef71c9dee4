#pragma once
// Work that would hold the loop for long and needs nothing the loop owns (a
// key derivation) runs on a few threads of its own: the loop hands over a job
// that owns copies of its inputs and resumes with the result. Writing files
// has its own thread (file_writer.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace vasmid::loop {

namespace asio = boost::asio;

// A pool of threads with a bounded queue. Made, used and destroyed on the loop
// thread; only the jobs run on its threads, and they must own all they touch.
class WorkerPool {
 public:
  // At most max_jobs are handed over at once (running or queued); further
  // callers wait on the loop, in arrival order, for a place. threads >= 1,
  // max_jobs >= 1. With one thread the jobs run one at a time, in order.
  WorkerPool(asio::any_io_executor loop, std::size_t threads, std::size_t max_jobs);
  // Waits until every job handed over has run; their results are posted to
  // the loop. Callers still waiting for a place get operation_aborted.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job() on a worker thread and resumes the calling coroutine on its own
  // executor with the result, or rethrows there what the job threw. The job
  // cannot be interrupted: a cancelled caller still waits for it.
  template <class Job>
  asio::awaitable<std::invoke_result_t<Job&>> run(Job job);

 private:
  asio::awaitable<void> take_place();
  void free_place();

  template <class Result>
  using Outcome = std::variant<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>, std::exception_ptr>;

  template <class Job>
  static Outcome<std::invoke_result_t<Job&>> outcome_of(Job& job) noexcept {
    using Result = std::invoke_result_t<Job&>;
    try {
      if constexpr (std::is_void_v<Result>) {
        job();
        return std::monostate{};
      } else {
        return job();
      }
    } catch (...) {
      return std::current_exception();
    }
  }

  struct Places;
  std::unique_ptr<Places> places_;
  asio::thread_pool threads_;
};

template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> WorkerPool::run(Job job) {
  using Result = std::invoke_result_t<Job&>;
  co_await take_place();
  auto initiate = [this](auto handler, Job job) {
    // Keeps the loop running until the result is back.
    auto loop = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(threads_, [job = std::move(job), handler = std::move(handler), loop = std::move(loop)]() mutable {
      Outcome<Result> outcome = outcome_of(job);
      asio::post(loop.get_executor(), [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
      loop.reset();
    });
  };
  Outcome<Result> outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<Result>)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
  free_place();
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(std::get<0>(outcome));
}

}  // namespace vasmid::loop
