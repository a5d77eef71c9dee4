#pragma once
// The hub's view of a WebSocket of the HTTP layer: whole text frames and closes.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hub/connection.hpp"
#include "net/websocket.hpp"

namespace vasmid::web {

// One per accepted connection, written to by its hub connection's writer only.
class WsTransport final : public hub::Transport {
 public:
  explicit WsTransport(std::shared_ptr<net::WebSocket> socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<void> write(std::span<const hub::Text> frames) override;
  boost::asio::awaitable<void> close(std::optional<int> code) override;
  std::string peer() const override;

 private:
  std::shared_ptr<net::WebSocket> socket_;
};

}  // namespace vasmid::web
