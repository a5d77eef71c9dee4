// WebSocket connections over plain TCP.
#include "net/detail/websocket_impl.hpp"

namespace vasmid::net::detail {

// Not a coroutine itself: it moves its arguments into the shared implementation and returns that
// awaitable. The handler is passed on without a copy here.
asio::awaitable<void> serve_websocket(PlainStream stream, BeastRequest upgrade, Request request,
                                      const WebSocketHandler& handler, std::shared_ptr<ServerState> state) {
  return serve_websocket_impl(std::move(stream), std::move(upgrade), std::move(request), handler, std::move(state));
}

}  // namespace vasmid::net::detail
