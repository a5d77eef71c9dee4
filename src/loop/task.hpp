#pragma once
// Background work on the one event loop: spawned coroutines with a handle that
// tells whether they have finished, timers as sleeps, and the wall clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <memory>
#include <string>

namespace vasmid::loop {

namespace asio = boost::asio;

// Handle of a spawned coroutine. A task that failed or was cancelled counts as
// finished, so a writer that threw never blocks the next one from being started.
class Task {
 public:
  Task() = default;
  bool done() const { return !state_ || state_->done; }
  // Requests cancellation; the coroutine sees operation_aborted at its next wait.
  void cancel();

 private:
  friend Task spawn(asio::any_io_executor, asio::awaitable<void>, std::string);
  struct State {
    bool done = false;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
};

// Starts aw on ex. An ordinary error that escapes it is logged at error level
// under the name `what`; cancellation is not logged.
Task spawn(asio::any_io_executor ex, asio::awaitable<void> aw, std::string what);

// Waits on a timer of the current coroutine's executor; throws
// system_error(operation_aborted) when cancelled.
asio::awaitable<void> sleep_for(double seconds);

// Wall-clock seconds since the Unix epoch.
double wall_now();

// True for the failures that are no ordinary error: cancellation of a waiting task.
bool is_cancellation(const std::exception_ptr& e);

}  // namespace vasmid::loop
