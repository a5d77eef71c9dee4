/*
 * Makes one HTTPS request per call on a fresh connection, with the same request building and reply
 * conversion as the plain client.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/web_client.hpp"
#include "support/web_client_detail.hpp"

namespace vasmid::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

awaitable<Reply> https(std::uint16_t port, Call call) {
  // Declared before the stream, so it is destroyed after it.
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // the test's own self-signed certificate
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, ctx);
  // The deadline sits on the TCP layer under TLS and is set once, so 20 seconds cover the connect,
  // the TLS handshake and the exchange.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  co_await beast::get_lowest_layer(stream).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                         use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  auto req = detail::make_request(call, port);
  co_await beast::http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  co_await beast::http::async_read(stream, buffer, res, use_awaitable);
  // No TLS shutdown follows; the TCP connection closes when the stream is destroyed.
  co_return detail::to_reply(res);
}

}  // namespace vasmid::web::testing
