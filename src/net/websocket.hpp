#pragma once
// The WebSocket side of a route: the upgrade request before acceptance, and the
// accepted connection. Free of Beast; each stream kind (plain, TLS) implements
// these interfaces in its own translation unit. Everything lives on the one
// event-loop thread.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "net/http.hpp"

namespace vasmid::net {

// The peer has gone: its close frame, end of stream, a reset, a dropped TLS
// session, no answer to our pings, or the connection was already closed by us.
// The quiet way out of a receive loop.
class PeerDisconnected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of the connection: a binary frame where text was expected,
// invalid UTF-8, a message over the size limit (the peer sees 1009), a
// protocol violation. An ordinary error to be logged by whoever catches it.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An accepted connection. Shared: the route handler and the hub may both hold
// it; identity (the pointer) is the connection's identity.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // One text message. Throws PeerDisconnected when the peer has gone (or the
  // connection was closed from our side), WebSocketError for a binary frame or
  // another failure. One receive at a time per connection.
  virtual boost::asio::awaitable<std::string> receive_text() = 0;

  // Sends the frames in order, each as one text frame, and completes when all
  // are written. Any number of coroutines may send at once: each call's frames
  // go out whole and together, calls one after another in the order started.
  // Throws PeerDisconnected when the connection is closed or fails before or
  // during the write.
  using Frame = std::shared_ptr<const std::string>;
  virtual boost::asio::awaitable<void> send_frames(std::span<const Frame> frames) = 0;
  boost::asio::awaitable<void> send_text(std::string text) {
    const Frame frame = std::make_shared<const std::string>(std::move(text));
    co_await send_frames(std::span<const Frame>(&frame, 1));
  }

  // Sends a close frame with the code (and an optional reason, cut to 123
  // bytes) and waits for the peer's close; after two seconds the TCP
  // connection is dropped, so a peer that stopped reading cannot stall it.
  // Never throws an I/O failure; a second close is a no-op.
  virtual boost::asio::awaitable<void> close(int code, std::string reason = {}) = 0;
  // Closes without a code of our own (an empty close frame; the peer sees 1005).
  virtual boost::asio::awaitable<void> close() = 0;

  // False once either side has started to close or the connection failed.
  virtual bool is_open() const = 0;
  // The upgrade request (query, cookies, client address after the proxy rule).
  virtual const Request& request() const = 0;
};

// The upgrade request before the handshake. A WebSocket route handler decides
// from it and then either refuses or accepts; if it does neither, the layer
// refuses with 1008 when the handler returns.
class PendingWebSocket {
 public:
  virtual ~PendingWebSocket() = default;

  virtual const Request& request() const = 0;
  std::optional<std::string> query_param(std::string_view name) const { return request().query_param(name); }
  std::optional<std::string> cookie(std::string_view name) const { return request().cookie(name); }

  // Completes the handshake and at once closes with the code (e.g. 4401) before
  // reading any frame, so browsers and apps can read the code. Returns when the
  // close handshake ended (or failed; never throws an I/O failure).
  virtual boost::asio::awaitable<void> refuse(int code, std::string reason = {}) = 0;

  // Completes the handshake. Throws PeerDisconnected when the peer is gone.
  // Message size limit 16 MiB; keep-alive pings at half the 300 s idle time.
  virtual boost::asio::awaitable<std::shared_ptr<WebSocket>> accept() = 0;
};

}  // namespace vasmid::net
