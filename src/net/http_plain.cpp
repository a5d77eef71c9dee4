// HTTP connections over plain TCP.
#include "net/detail/http_connection.hpp"

namespace vasmid::net::detail {

asio::awaitable<void> serve_plain(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state) {
  std::string peer = peer_text(socket);
  co_await http_loop(PlainStream(std::move(socket)), std::move(state), std::move(peer), "http");
}

}  // namespace vasmid::net::detail
