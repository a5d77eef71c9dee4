#pragma once
// A write buffer under Beast's websocket stream: the frames written while the
// writer holds it corked go to the socket together, in as few system calls as
// their size allows. Beast's own frames (pongs, pings, the close) pass through
// it as well, so nothing overtakes the buffered bytes. Included only by
// websocket_impl.hpp.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace vasmid::net::detail {

// Buffered bytes beyond which a flush starts even while corked, and writes
// wait for it: a big frame moves on in pieces of this size.
inline constexpr std::size_t kFlushBytes = 64 * 1024;
inline constexpr std::size_t kKeepBytes = 4 * 1024;

template <class Next>
class CoalescingStream {
  struct State {
    explicit State(Next&& n) : next(std::move(n)), change(next.get_executor()) {
      change.expires_at(boost::asio::steady_timer::time_point::max());
    }
    Next next;
    boost::beast::flat_buffer pending;   // written, not yet handed to the socket
    boost::beast::flat_buffer flushing;  // the bytes of the socket write in flight
    bool flushing_now = false;
    bool corked = false;
    bool tick_posted = false;
    boost::beast::error_code error;  // the first failure of the socket; sticks
    // Waiters for room or for the end of a flush; cancel() wakes them all.
    boost::asio::steady_timer change;
  };
  using StatePtr = std::shared_ptr<State>;

 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit CoalescingStream(Next&& next) : s_(std::make_shared<State>(std::move(next))) {}

  executor_type get_executor() noexcept { return s_->next.get_executor(); }
  Next& next_layer() noexcept { return s_->next; }
  const Next& next_layer() const noexcept { return s_->next; }

  // While corked, written bytes wait until uncork() or until kFlushBytes are
  // buffered. The writer corks around a batch of frames.
  void cork() { s_->corked = true; }
  void uncork() {
    s_->corked = false;
    start_flush(s_);
  }
  // Nothing buffered and no socket write in flight.
  bool idle() const { return !s_->flushing_now && s_->pending.size() == 0; }
  const boost::beast::error_code& error() const { return s_->error; }
  // Completes (with operation_aborted) at the next change: a flush ended.
  template <class Token>
  auto async_wait_change(Token&& token) {
    return s_->change.async_wait(std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return s_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(WriteOp<Buffers>{s_, buffers},
                                                                                         token, s_->next);
  }

  // Beast's close: the close frame is in the buffer; it goes out before the
  // lower layer is torn down.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, CoalescingStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOp{stream.s_, role}, handler,
                                                                        stream.s_->next);
  }

 private:
  static void start_flush(const StatePtr& s) {
    if (s->flushing_now || s->pending.size() == 0 || s->error) return;
    std::swap(s->pending, s->flushing);
    s->flushing_now = true;
    boost::asio::async_write(s->next, s->flushing.data(), [s](boost::beast::error_code ec, std::size_t) {
      s->flushing.clear();
      s->flushing_now = false;
      if (ec && !s->error) s->error = ec;
      if (!s->corked || s->pending.size() >= kFlushBytes) start_flush(s);
      // An idle connection keeps a small buffer (no allocation per frame at a
      // low rate), not a big one.
      if (s->pending.size() == 0 && !s->flushing_now && s->flushing.capacity() > kKeepBytes) s->flushing.shrink_to_fit();
      s->change.cancel();
    });
  }

  template <class Buffers>
  struct WriteOp {
    StatePtr s;
    Buffers buffers;

    // Entered first and after each wake; completes in a later turn, never
    // inside the initiating call.
    template <class Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      const StatePtr state = s;  // `this` is moved away with self below
      const auto ex = state->next.get_executor();
      if (state->error) {
        boost::beast::error_code ec = state->error;
        boost::asio::post(ex, [self = std::move(self), ec]() mutable { self.complete(ec, 0); });
        return;
      }
      if (state->pending.size() >= kFlushBytes) {
        start_flush(state);
        state->change.async_wait(std::move(self));
        return;
      }
      const std::size_t room = kFlushBytes - state->pending.size();
      const std::size_t n = boost::asio::buffer_copy(
          state->pending.prepare(std::min(room, boost::asio::buffer_size(buffers))), buffers);
      state->pending.commit(n);
      boost::asio::post(ex, [self = std::move(self), n]() mutable { self.complete({}, n); });
      // The completion first, then the flush: a writer that goes on at once
      // adds to this flush instead of starting one of its own.
      if (state->pending.size() >= kFlushBytes) {
        start_flush(state);
      } else if (!state->corked && !state->tick_posted) {
        state->tick_posted = true;
        boost::asio::post(ex, [state] {
          state->tick_posted = false;
          if (!state->corked) start_flush(state);
        });
      }
    }
  };

  struct TeardownOp {
    StatePtr s;
    boost::beast::role_type role;
    bool tearing = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      if (tearing) {
        self.complete(ec);
        return;
      }
      const StatePtr state = s;
      if (!state->error && (state->flushing_now || state->pending.size() > 0)) {
        state->corked = false;
        start_flush(state);
        state->change.async_wait(std::move(self));
        return;
      }
      tearing = true;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, state->next, std::move(self));
    }
  };

  StatePtr s_;
};

}  // namespace vasmid::net::detail
