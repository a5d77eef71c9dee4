// HTTP connections over TLS.
#include <boost/beast/ssl.hpp>

#include "net/detail/http_connection.hpp"

namespace vasmid::net::detail {

asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state) {
  std::string peer = peer_text(socket);
  TlsStream stream(std::move(socket), *state->tls);
  beast::get_lowest_layer(stream).expires_after(state->options.request_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;  // a scanner, a plain-HTTP client or a slow peer: nothing to answer
  co_await http_loop(std::move(stream), std::move(state), std::move(peer), "https");
}

}  // namespace vasmid::net::detail
