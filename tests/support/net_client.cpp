/*
 * Drives a server over real sockets with blocking calls: raw HTTP bytes, TLS requests and
 * WebSocket sessions, plus a server run on a thread of its own. Each client gets its TCP socket
 * from connect(), and the plain and TLS paths share read_reply(). The clients' io_contexts are
 * never run, since no asynchronous operation is started on them; only ServerThread runs a loop.
 * Connect, handshake and write failures leave as exceptions, while reads that look for the
 * connection's end take an error code.
 */
#include "support/net_client.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/certificate.hpp"

namespace vasmid::net::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void set_timeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

tcp::socket connect(asio::io_context& ioc, std::uint16_t port, const std::string& host = "127.0.0.1") {
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address(host), port});
  set_timeout(s, 10);
  return s;
}

// The caller owns buffer because a read may take in bytes past the end of this response; the next
// call on the same connection needs them.
template <class Stream>
Reply read_reply(Stream& stream, beast::flat_buffer& buffer, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response may announce a Content-Length with no body after it; without skip the parser
  // would wait for those bytes.
  parser.skip(head);
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  Reply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  r.keep_alive = res.keep_alive();
  return r;
}

// Linger with a zero time makes close send RST instead of FIN, so it has to be set first. Errors
// are dropped, so a socket that is already closed does no harm.
void reset(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

// A missing header and one with an empty value both give an empty string; all() tells them apart.
std::string Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

std::vector<std::string> Reply::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

struct RawClient::Impl {
  // Declared first, so it is destroyed after the socket that uses it.
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
};

RawClient::RawClient(std::uint16_t port, const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->socket = connect(impl_->ioc, port, host);
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
RawClient::~RawClient() = default;

void RawClient::send(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes)); }

Reply RawClient::read(bool head) { return read_reply(impl_->socket, impl_->buffer, head); }

// Reads and discards one byte at a time until the stream ends. End of file and a reset count as
// closed; another error gives false. Bytes that read() left in the buffer are not looked at.
bool RawClient::closed_by_peer() {
  char c;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = impl_->socket.read_some(asio::buffer(&c, 1), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    if (n == 0) return true;
  }
}

void RawClient::drop() { reset(impl_->socket); }

Reply exchange(std::uint16_t port, std::string_view raw, bool head) {
  RawClient c(port);
  c.send(raw);
  return c.read(head);
}

Reply tls_exchange(std::uint16_t port, std::string_view raw) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<tcp::socket> stream(connect(ioc, port), ctx);
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(raw));
  beast::flat_buffer buffer;
  return read_reply(stream, buffer, false);
}

// Handshakes go from the inside out: TCP, TLS, then WebSocket. A close frame without a code gives
// 0 here, where WsClient::read() reports 1005.
std::pair<std::vector<std::string>, int> tls_ws_read_all(std::uint16_t port, const std::string& target) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(connect(ioc, port), ctx);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", target);
  std::vector<std::string> messages;
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return {messages, ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : -1};
    messages.push_back(beast::buffers_to_string(buffer.data()));
  }
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

WsClient::WsClient(std::uint16_t port, std::string target, std::string cookie) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer() = connect(impl_->ioc, port);
  impl_->ws.read_message_max(64 * 1024 * 1024);
  // Runs while the handshake request is built, so it must be set before handshake(). The cookie is
  // captured by value because the stream keeps the decorator.
  impl_->ws.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  impl_->ws.handshake("127.0.0.1", target);
}
WsClient::~WsClient() = default;

std::optional<std::string> WsClient::read() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  if (!ec) return beast::buffers_to_string(buffer.data());
  // A close frame without a code reads as code 0 here; peers report it as 1005.
  close_code_ = ec == websocket::error::closed ? static_cast<int>(impl_->ws.reason().code) : -1;
  if (close_code_ == 0) close_code_ = 1005;
  return std::nullopt;
}

void WsClient::write_text(std::string_view s) {
  // The mode sticks to the stream, so each write sets its own; after write_binary() this text
  // would otherwise go out as binary.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(s));
}

void WsClient::write_binary(std::string_view s) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(s));
}

// Goes beneath the WebSocket layer, so the caller supplies the frame header and mask too.
void WsClient::write_raw(std::string_view bytes) { asio::write(impl_->ws.next_layer(), asio::buffer(bytes)); }

// Counts what the kernel holds, not bytes Beast has already taken into its own buffer. n stays 0
// when ioctl fails.
std::size_t WsClient::unread_bytes() {
  int n = 0;
  ::ioctl(impl_->ws.next_layer().native_handle(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

void WsClient::drop() { reset(impl_->ws.next_layer()); }

void make_certificate(const std::string& dir) {
  const std::filesystem::path folder(dir);
  test_support::write_certificate(folder / "cert.pem", folder / "key.pem");
  std::ofstream both(folder / "both.pem", std::ios::binary);
  // write_certificate() has closed both files by now, so they can be read back whole. Inserting an
  // empty or unopened file sets the output stream's failbit, which the check below catches.
  both << std::ifstream(folder / "cert.pem", std::ios::binary).rdbuf()
       << std::ifstream(folder / "key.pem", std::ios::binary).rdbuf();
  if (!both) throw std::runtime_error("cannot write " + (folder / "both.pem").string());
}

ServerThread::ServerThread(const Router& router, ServerOptions options, bool keep_host)
    : server_(router, local(std::move(options), keep_host)) {
  // Started before the thread exists: if start() throws, there is no thread to join.
  server_.start();
  thread_ = std::thread([this] { server_.context().run(); });
}

ServerThread::~ServerThread() { stop(); }

// The stop is posted so that it runs on the loop thread, and join waits for run() to return. A
// second call, such as the destructor's after an explicit stop, finds nothing to join. It must not
// be called from the loop thread, which cannot join itself.
void ServerThread::stop() {
  if (!thread_.joinable()) return;
  asio::post(server_.context(), [this] { server_.stop(); });
  thread_.join();
}

}  // namespace vasmid::net::testing
