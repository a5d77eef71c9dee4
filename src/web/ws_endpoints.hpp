#pragma once
// The app endpoint /api/client and the browser endpoint /api/web, and the
// hub's view of their WebSockets: whole text frames and closes.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hub/peer.hpp"
#include "net/websocket.hpp"

namespace vasmid::web {

class App;

// One per accepted connection, written to by its hub connection's writer only.
class WsTransport final : public hub::Transport {
 public:
  explicit WsTransport(std::shared_ptr<net::WebSocket> socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<void> write(std::span<const hub::Text> frames) override;
  boost::asio::awaitable<void> close(std::optional<int> code) override;
  std::string address() const override;

 private:
  std::shared_ptr<net::WebSocket> socket_;
};

namespace handlers {

// An app with the client token in force: its first message names it, every
// frame goes to the hub. Any other token is refused with 4401.
boost::asio::awaitable<void> client_ws(App& app, net::PendingWebSocket& pending);
// A browser with a full session: joins the browser set, its frames are
// ignored. Without one it is refused with 4401.
boost::asio::awaitable<void> web_ws(App& app, net::PendingWebSocket& pending);

}  // namespace handlers
}  // namespace vasmid::web
