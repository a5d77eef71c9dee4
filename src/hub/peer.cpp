#include "hub/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <exception>

#include "loop/log.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

namespace {

// One batch of the writer: enough to fill the socket buffer many times over,
// small enough that a close drops most of a backlog rather than writing it.
constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

Peer::Peer(asio::any_io_executor executor, std::shared_ptr<Transport> transport, std::string role,
                       SendLimits limits)
    : executor_(std::move(executor)), transport_(std::move(transport)), role_(std::move(role)), limits_(std::move(limits)) {}

void Peer::send(Text text) {
  if (state_ != State::open) throw ConnectionClosed("connection closed");
  const double now = limits_.clock();
  queued_bytes_ += text->size();
  queue_.push_back({std::move(text), now});
  // The frame to be written next may be of any size; the bytes behind it count.
  const bool in_flight = !in_flight_.empty();
  const double oldest = in_flight ? in_flight_since_ : queue_.front().handed_at;
  const std::size_t behind = in_flight ? queued_bytes_ : queued_bytes_ - queue_.front().text->size();
  std::string reason;
  char figure[64];
  if (behind > limits_.max_queued_bytes) {
    std::snprintf(figure, sizeof figure, "%zu bytes waiting", behind);
    reason = figure;
  } else if (now - oldest > limits_.max_wait_s) {
    std::snprintf(figure, sizeof figure, "a frame waited %.1f s", now - oldest);
    reason = figure;
  }
  if (!reason.empty()) {
    // Taken out first: nothing waits for it from here on. The close frame sits
    // behind a backlog the peer does not read, so the transport bounds the close.
    stop(State::failed);
    log().warn("{} {} fell behind ({}) \u2013 closed with {}", role_, transport_->address(), reason, TRY_AGAIN_LATER);
    asio::co_spawn(
        executor_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          try {
            co_await self->transport_->close(TRY_AGAIN_LATER);
          } catch (const std::exception&) {
          }
        },
        asio::detached);
    throw ConnectionClosed("peer too far behind");
  }
  if (!writing_) {
    writing_ = true;
    // Spawned, so it starts in a later turn: the frames handed over in this one
    // go out together.
    asio::co_spawn(executor_, write_all(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> Peer::write_all(std::shared_ptr<Peer> self) {
  Peer& c = *self;
  while (c.state_ == State::open && !c.queue_.empty()) {
    c.in_flight_since_ = c.queue_.front().handed_at;
    std::size_t bytes = 0;
    while (!c.queue_.empty() && (c.in_flight_.empty() || bytes + c.queue_.front().text->size() <= kBatchBytes)) {
      bytes += c.queue_.front().text->size();
      c.in_flight_.push_back(std::move(c.queue_.front().text));
      c.queue_.pop_front();
    }
    c.queued_bytes_ -= bytes;
    bool failed = false;
    try {
      co_await c.transport_->write(c.in_flight_);
    } catch (const std::exception&) {
      failed = true;  // the peer is gone; its reader reports it
    }
    c.in_flight_.clear();
    if (failed) c.stop(State::failed);
  }
  c.writing_ = false;
  c.wake_flushed();
}

asio::awaitable<void> Peer::flushed() {
  while (state_ == State::open && !drained()) {
    if (!drained_) {
      drained_ = std::make_shared<asio::steady_timer>(executor_);
      drained_->expires_at(asio::steady_timer::time_point::max());
    }
    const std::shared_ptr<asio::steady_timer> timer = drained_;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));  // woken by cancel()
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (state_ != State::open) throw ConnectionClosed("connection closed");
}

asio::awaitable<void> Peer::close(std::optional<int> code) {
  if (state_ == State::closed) co_return;
  stop(State::closed);
  try {
    co_await transport_->close(code);
  } catch (const std::exception&) {
    if (loop::is_cancellation(std::current_exception())) throw;
  }
}

void Peer::end() {
  if (state_ == State::open) stop(State::closed);
}

void Peer::stop(State state) {
  state_ = state;
  queue_.clear();
  queued_bytes_ = 0;
  wake_flushed();
}

void Peer::wake_flushed() {
  if (drained_) {
    drained_->cancel();
    drained_.reset();
  }
}

}  // namespace vasmid::hub
