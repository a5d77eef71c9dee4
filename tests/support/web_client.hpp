#pragma once
// A small HTTP and WebSocket client for the end-to-end tests, on the test's
// io_context, talking to 127.0.0.1 only. Beast stays in web_client.cpp.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace vasmid::web::testing {

using boost::asio::awaitable;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers_named(std::string_view name) const;
  json::Value json() const;
  // body's "detail" text ("" when absent or not a text).
  std::string detail() const;
  // The value of the Set-Cookie for that cookie name, or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;
  // The whole Set-Cookie line for that cookie name, or "".
  std::string set_cookie_line(std::string_view name) const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  HeaderList headers;
};

// One request on a new connection.
awaitable<Reply> http(std::uint16_t port, Call call);
// The same over TLS, without verifying the certificate.
awaitable<Reply> https(std::uint16_t port, Call call);

// A WebSocket client connection.
class WsClient {
 public:
  ~WsClient();
  // Opens and completes the handshake (a refusal still completes it). A
  // receive buffer size other than 0 is set on the socket before connecting.
  static awaitable<std::unique_ptr<WsClient>> connect(std::uint16_t port, std::string target, HeaderList headers = {},
                                                      int receive_buffer = 0);

  // The next text frame; nullopt once the server has closed (see close_code).
  awaitable<std::optional<std::string>> read();
  awaitable<void> write(std::string text);
  awaitable<void> write_binary(std::string bytes);
  awaitable<void> close();
  // Drops the TCP connection without a close frame.
  void drop();
  // Sends the TCP connection's end (FIN) without a close frame and without
  // reading any further: a peer that went away with its window full.
  void half_close();
  // The server's close code after read() gave nullopt (-1: no close frame).
  int close_code() const { return close_code_; }

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int close_code_ = -1;
};

}  // namespace vasmid::web::testing
