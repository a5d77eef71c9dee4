#pragma once
// The hub's view of a WebSocket of the HTTP layer: whole text frames and closes.

#include <memory>
#include <optional>

#include "hub/connection.hpp"
#include "net/websocket.hpp"

namespace vasmid::web {

// One per accepted connection; its address is the connection's identity in the
// hub (an app record's ws, the browser set).
class WsConnection final : public hub::Connection {
 public:
  explicit WsConnection(std::shared_ptr<net::WebSocket> socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<void> send_text(hub::Text text) override;
  boost::asio::awaitable<void> close(std::optional<int> code) override;

 private:
  std::shared_ptr<net::WebSocket> socket_;
};

}  // namespace vasmid::web
