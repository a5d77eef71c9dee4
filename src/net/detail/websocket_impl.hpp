#pragma once
// The WebSocket connection for either stream kind. Included only by
// websocket_plain.cpp and websocket_tls.cpp.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <span>
#include <string>
#include <boost/system/system_error.hpp>

#include "loop/log.hpp"
#include "loop/task.hpp"
#include "net/detail/close_check.hpp"
#include "net/detail/coalescing_stream.hpp"
#include "net/detail/websocket_route.hpp"

namespace vasmid::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kWsTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr int kGoingAway = 1001;
inline constexpr std::chrono::seconds kCloseTimeout{2};
inline constexpr std::string_view kGoingAwayReason = "server shutting down";

// The outcomes of a read or write that mean the peer (or the path to it) is gone.
inline bool is_disconnect(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == asio::error::shut_down || ec == asio::ssl::error::stream_truncated ||
         ec == beast::error::timeout;
}

template <class Next>
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(Next&& next, Request request)
      : ws_(std::move(next)), request_(std::move(request)), send_lock_(ws_.get_executor(), 1) {}

  const Request& request() const override { return request_; }
  bool is_open() const override { return open_; }

  // The server is stopping: an open connection is closed with 1001 at once,
  // one still in its opening handshake as soon as it has been accepted.
  void request_shutdown() { shutdown_requested_ = true; }
  bool shutdown_requested() const { return shutdown_requested_; }

  // The opening handshake; false when it failed (the peer is gone or sent a
  // malformed upgrade, which Beast has answered).
  asio::awaitable<bool> handshake(const BeastRequest& upgrade) {
    // The HTTP read deadline would otherwise end the socket; from here on the
    // WebSocket timeouts rule: handshake 30 s, pings when idle, 300 s to drop.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessageBytes);
    auto [ec] = co_await ws_.async_accept(upgrade, kWsTuple);
    if (ec) co_return false;
    open_ = true;
    co_return true;
  }

  asio::awaitable<std::string> receive_text() override {
    if (!open_) throw PeerDisconnected("connection closed");
    beast::flat_buffer buffer;  // per message: one of 16 MiB should not stay around
    auto [ec, n] = co_await ws_.async_read(buffer, kWsTuple);
    if (ec) {
      // Beast hands a stream's first error to one pending operation and
      // operation_aborted to the others (a reset seen by a send first): the
      // code alone does not tell a cancellation of this coroutine.
      if (ec == asio::error::operation_aborted) co_await raise_if_cancelled();
      open_ = false;
      fail_sends();
      if (closing_ || ec == asio::error::operation_aborted || is_disconnect(ec)) throw PeerDisconnected(ec.message());
      throw WebSocketError(ec.message());
    }
    if (!ws_.got_text()) throw WebSocketError("binary frame where a text frame was expected");
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> send_frames(std::span<const Frame> frames) override {
    if (!open_) throw PeerDisconnected("connection closed");
    // Beast allows one write at a time: the one-slot channel is a FIFO lock.
    auto [lec] = co_await send_lock_.async_send(beast::error_code{}, kWsTuple);
    if (lec) {
      co_await raise_if_cancelled();
      throw PeerDisconnected("connection closed");
    }
    struct Unlock {
      Channel& ch;
      ~Unlock() { ch.try_receive([](beast::error_code) {}); }
    } unlock{send_lock_};
    // The frames gather in the buffer under the stream and leave together
    // when the last is written.
    Layer& layer = ws_.next_layer().next_layer();
    struct Uncork {
      Layer& layer;
      ~Uncork() { layer.uncork(); }
    } uncork{layer};
    layer.cork();
    ws_.text(true);
    for (const Frame& frame : frames) {
      if (!open_) throw PeerDisconnected("connection closed");
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), kWsTuple);
      if (ec) co_await fail_write(ec);
    }
    layer.uncork();
    while (!layer.idle() && !layer.error()) {
      auto [ec] = co_await layer.async_wait_change(kWsTuple);
      (void)ec;  // a wake-up; what changed is read above
      co_await raise_if_cancelled();
    }
    if (layer.error()) co_await fail_write(layer.error());
  }

  asio::awaitable<void> close(int code, std::string reason) override {
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    if (reason.size() > 123) reason.resize(123);
    cr.reason = reason;
    co_await close_with(cr);
  }

  asio::awaitable<void> close() override { co_await close_with(websocket::close_reason{}); }

  // The handler has ended: nothing more goes out. A flush still waiting for a
  // peer that will never read again (it sent its end with its window full)
  // owns the socket below the stream and would keep it, and every sender
  // waiting on it, for good.
  void drop() { beast::get_lowest_layer(ws_).close(); }

 private:
  using Channel = asio::experimental::channel<void(beast::error_code)>;
  using Layer = CoalescingStream<Next>;

  // A failed write leaves the stream unusable, whatever caused it.
  asio::awaitable<void> fail_write(beast::error_code ec) {
    open_ = false;
    fail_sends();
    co_await raise_if_cancelled();
    throw PeerDisconnected(ec.message());
  }

  // Throws operation_aborted when the calling coroutine has been cancelled: a
  // failed wait then counts as a cancellation, not as a lost peer.
  static asio::awaitable<void> raise_if_cancelled() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Fails the sends waiting for their turn and every later one; the write in
  // flight ends on its own. close() alone would leave the waiting senders
  // blocked for good: it wakes only waiting receivers.
  void fail_sends() {
    send_lock_.cancel();
    send_lock_.close();
  }

  asio::awaitable<void> close_with(websocket::close_reason cr) {
    if (!open_ || closing_) co_return;
    closing_ = true;
    open_ = false;
    fail_sends();  // queued sends fail at once; the one in flight finishes first
    // A peer that stopped reading takes neither the write in flight nor the
    // close frame behind it: the deadline drops the TCP connection, which ends
    // both (and the reader).
    asio::steady_timer deadline(ws_.get_executor());
    deadline.expires_after(kCloseTimeout);
    const auto done = std::make_shared<bool>(false);  // an expiry queued as the close ends must not act
    deadline.async_wait([this, done](beast::error_code ec) {
      if (!ec && !*done) beast::get_lowest_layer(ws_).close();
    });
    auto [ec] = co_await ws_.async_close(cr, kWsTuple);
    (void)ec;  // a failed close means the peer is gone already
    *done = true;
  }

  // The close check above the write buffer: the close frame it may replace
  // is still one write of its own there.
  websocket::stream<CloseCheck<Layer>> ws_;
  Request request_;
  Channel send_lock_;
  bool open_ = false;
  bool closing_ = false;
  bool shutdown_requested_ = false;
};

template <class Next>
class Pending final : public PendingWebSocket {
 public:
  Pending(std::shared_ptr<BeastWebSocket<Next>> conn, const BeastRequest& upgrade) : conn_(std::move(conn)), upgrade_(upgrade) {}

  const Request& request() const override { return conn_->request(); }
  bool decided() const { return decided_; }

  asio::awaitable<void> refuse(int code, std::string reason) override { return do_refuse(code, std::move(reason)); }

  asio::awaitable<std::shared_ptr<WebSocket>> accept() override { return do_accept(); }

 private:
  asio::awaitable<void> do_refuse(int code, std::string reason) {
    if (decided_) co_return;
    decided_ = true;
    log_access(conn_->request(), "WebSocket refused " + std::to_string(code));
    const bool shook = co_await conn_->handshake(upgrade_);
    if (shook) co_await conn_->close(code, std::move(reason));
  }

  asio::awaitable<std::shared_ptr<WebSocket>> do_accept() {
    if (decided_) throw std::logic_error("WebSocket already accepted or refused");
    decided_ = true;
    const bool shook = co_await conn_->handshake(upgrade_);
    if (!shook) throw PeerDisconnected("WebSocket handshake failed");
    log_access(conn_->request(), "WebSocket accepted");
    // A stop given before or during the handshake: the handler finds the connection closed.
    if (conn_->shutdown_requested()) {
      std::string reason(kGoingAwayReason);
      co_await conn_->close(kGoingAway, std::move(reason));
    }
    co_return conn_;
  }

  std::shared_ptr<BeastWebSocket<Next>> conn_;
  const BeastRequest& upgrade_;
  bool decided_ = false;
};

template <class Next>
asio::awaitable<void> serve_websocket_impl(Next stream, BeastRequest upgrade, Request request,
                                           const WebSocketHandler& handler, std::shared_ptr<ServerState> st) {
  auto conn = std::make_shared<BeastWebSocket<Next>>(std::move(stream), std::move(request));
  const auto ex = co_await asio::this_coro::executor;
  Registration registration(st, &ServerState::websockets, [weak = std::weak_ptr(conn), ex] {
    const auto c = weak.lock();
    if (!c) return;
    c->request_shutdown();
    if (c->is_open())
      asio::co_spawn(
          ex,
          [c]() -> asio::awaitable<void> {
            std::string reason(kGoingAwayReason);
            co_await c->close(kGoingAway, std::move(reason));
          },
          asio::detached);
  });
  if (st->stopping) conn->request_shutdown();  // the upgrade was read before the stop, served after it
  Pending<Next> pending(conn, upgrade);
  bool failed = false;
  try {
    co_await handler(pending);
  } catch (const PeerDisconnected&) {
  } catch (const std::exception& e) {
    if (loop::is_cancellation(std::current_exception())) throw;
    log().error("WebSocket handler of {} failed: {}", conn->request().raw_path, e.what());
    failed = true;
  }
  // Code and reason as locals: GCC 12 mishandles ?: and braced temporaries
  // inside co_await expressions.
  std::string no_reason;
  if (!pending.decided()) {
    co_await pending.refuse(1008, std::move(no_reason));
  } else if (conn->is_open()) {
    const int code = failed ? 1011 : 1000;
    co_await conn->close(code, std::move(no_reason));
  }
  conn->drop();
}

}  // namespace vasmid::net::detail
