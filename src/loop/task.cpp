/*
 * Starts coroutines in the background and lets their owner ask whether they have ended or request
 * that they stop. The Task handle and the completion handler share one State, which carries the
 * done flag and the cancellation signal. Cancelling emits that signal, a wait such as the one in
 * sleep_for then fails with operation_aborted, and the handler uses is_cancellation to keep this
 * out of the error log.
 */
#include "loop/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

#include "loop/log.hpp"

namespace vasmid::loop {

void Task::cancel() {
  // Does nothing for a default-made or finished task.
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::all);
}

Task spawn(asio::any_io_executor ex, asio::awaitable<void> aw, std::string what) {
  Task task;
  task.state_ = std::make_shared<Task::State>();
  auto state = task.state_;
  asio::co_spawn(ex, std::move(aw),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, what = std::move(what)](std::exception_ptr e) {
                       // Set on success, failure and cancellation alike. The captured state keeps
                       // the signal alive while the coroutine runs, even if the Task is dropped,
                       // which does not cancel it.
                       state->done = true;
                       if (e && !is_cancellation(e)) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           log().error("{} failed: {}", what, ex.what());
                         } catch (...) {
                           log().error("{} failed", what);
                         }
                       }
                     }));
  return task;
}

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A zero or negative time has already expired, so the wait completes without delay.
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

double wall_now() {
  using namespace std::chrono;
  // This clock can be set back or forward, so differences between two readings are not reliable
  // durations.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    // Rethrowing is how the type behind an exception_ptr is examined; the exception does not leave
    // this function.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace vasmid::loop
