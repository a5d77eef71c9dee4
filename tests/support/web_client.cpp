/*
 * Sends HTTP requests and holds WebSocket sessions as coroutines on the caller's executor, so
 * client and server can share one io_context. A Call becomes a Beast request in make_request(),
 * and the response is copied by to_reply() into a plain Reply, whose methods look up headers,
 * cookies and JSON. The two conversions sit in detail so that the TLS client can use them too. A
 * WebSocket session starts in WsClient::connect(), and read() then reports its end through nullopt
 * and close_code().
 */
#include "support/web_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>

#include "json/json.hpp"
#include "support/web_client_detail.hpp"

namespace vasmid::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http_ = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Reply::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) out.push_back(v);
  }
  return out;
}

json::Value Reply::json() const { return json::parse(body); }

// A body that is not valid JSON makes json() throw; that counts as no detail, so a test can call
// this on any reply.
std::string Reply::detail() const {
  try {
    const json::Value v = json();
    const json::Value* d = v.find("detail");
    return d && d->is_string() ? d->as_string() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

std::string Reply::set_cookie_line(std::string_view name) const {
  // The "=" keeps "sid" from matching a cookie called "sid2". Unlike the header name, the cookie
  // name is matched by case.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& line : headers_named("Set-Cookie")) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

std::optional<std::string> Reply::cookie(std::string_view name) const {
  const std::string line = set_cookie_line(name);
  if (line.empty()) return std::nullopt;
  // Skips the name and "=". For "sid=abc; Path=/" start is 4 and the semicolon is at 7, so 3
  // characters, "abc", are taken; without a semicolon the rest of the line is the value.
  const std::size_t start = name.size() + 1;
  return line.substr(start, line.find(';') == std::string::npos ? std::string::npos : line.find(';') - start);
}

namespace detail {

http_::request<http_::string_body> make_request(const Call& call, std::uint16_t port) {
  http_::request<http_::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(http_::field::host, "127.0.0.1:" + std::to_string(port));
  // insert adds a line where set would replace one, so a test can send a header twice. A Host
  // given here therefore joins the one above.
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  if (!req.count(http_::field::connection)) req.set(http_::field::connection, "close");
  // A POST with an empty body still gets a Content-Type and a Content-Length of 0; other methods
  // get them only with a body.
  if (!call.body.empty() || call.method == "POST") {
    req.body() = call.body;
    if (!req.count(http_::field::content_type)) req.set(http_::field::content_type, "application/json");
    req.prepare_payload();
  }
  return req;
}

// Moves the body out, so res must not be used for its body afterwards.
Reply to_reply(http_::response<http_::string_body>& res) {
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace detail

awaitable<Reply> http(std::uint16_t port, Call call) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for connect, write and read together, as it is never renewed. When it passes, the
  // pending operation throws.
  stream.expires_after(std::chrono::seconds(20));
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  auto req = detail::make_request(call, port);
  co_await http_::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http_::response_parser<http_::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response has no body even if it gives a Content-Length; the parser must be told, or it
  // would wait for one.
  if (call.method == "HEAD") parser.skip(true);
  co_await http_::async_read(stream, buffer, parser, use_awaitable);
  auto res = parser.release();
  co_return detail::to_reply(res);
}

struct WsClient::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

awaitable<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, std::string target, HeaderList headers,
                                                       int receive_buffer) {
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // The size has to be set before connecting, because TCP settles its window scale in the opening
  // handshake. That takes an open socket; otherwise async_connect opens it itself.
  if (receive_buffer != 0) {
    lowest.socket().open(tcp::v4());
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  lowest.expires_after(std::chrono::seconds(20));
  co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  // The WebSocket stream has timeouts of its own. Left in place, the TCP deadline would cut the
  // session 20 seconds after it began.
  lowest.expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  impl->ws.read_message_max(64 * 1024 * 1024);
  co_await impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), target, use_awaitable);
  // The constructor is private, so make_unique cannot reach it.
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

awaitable<std::optional<std::string>> WsClient::read() {
  // async_read appends, so without clear() the previous message would come back in front of this
  // one.
  impl_->buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(use_awaitable));
  if (ec == websocket::error::closed) {
    close_code_ = impl_->ws.reason().code;
    co_return std::nullopt;
  }
  // The connection ended or failed without a close handshake; the error itself is not passed on.
  if (ec) {
    close_code_ = -1;
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(impl_->buffer.data());
}

// Taking text by value keeps it in the coroutine frame, alive until the write completes.
awaitable<void> WsClient::write(std::string text) {
  impl_->ws.text(true);
  co_await impl_->ws.async_write(asio::buffer(text), use_awaitable);
}

awaitable<void> WsClient::write_binary(std::string bytes) {
  impl_->ws.binary(true);
  co_await impl_->ws.async_write(asio::buffer(bytes), use_awaitable);
}

// Waits for the server's close frame as well as sending one. Errors are swallowed, so closing a
// connection that is already gone does not throw.
awaitable<void> WsClient::close() {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
  (void)ec;
}

void WsClient::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

// Only the sending side is shut down; the socket stays open and whatever the server sent stays
// unread.
void WsClient::half_close() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace vasmid::web::testing
