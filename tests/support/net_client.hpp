#pragma once
// Blocking test clients (plain HTTP, TLS, WebSocket) and a server on its own
// thread. Every socket has a receive timeout, so a broken server fails a test
// instead of hanging it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/server.hpp"

namespace vasmid::net::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;
  std::string header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// One TCP connection to 127.0.0.1 that writes raw bytes and reads responses.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~RawClient();
  void send(std::string_view bytes);
  // Reads one response; head: the request was HEAD (no body follows).
  Reply read(bool head = false);
  // True when the server has closed the connection (within the socket timeout).
  bool closed_by_peer();
  // Resets the connection (no FIN, no close frame).
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Reply exchange(std::uint16_t port, std::string_view raw, bool head = false);
// GET-style request over TLS; the certificate is not verified (self-signed).
Reply tls_exchange(std::uint16_t port, std::string_view raw);

// Opens target over TLS, reads until the server closes; the messages and the close code.
std::pair<std::vector<std::string>, int> tls_ws_read_all(std::uint16_t port, const std::string& target);

class WsClient {
 public:
  // Opens target with an optional Cookie header; throws when the handshake fails.
  WsClient(std::uint16_t port, std::string target, std::string cookie = {});
  ~WsClient();
  // The next text message, or nullopt when the connection ended; then
  // close_code() tells the server's close code (1005: none given, -1: no close frame).
  std::optional<std::string> read();
  int close_code() const { return close_code_; }
  void write_text(std::string_view s);
  void write_binary(std::string_view s);
  // Bytes on the socket as they are: a frame made by hand.
  void write_raw(std::string_view bytes);
  // Bytes that have arrived on the socket and not been read yet.
  std::size_t unread_bytes();
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int close_code_ = -1;
};

// Writes a self-signed certificate and its key (PEM) into dir: cert.pem, key.pem,
// and both in one file, both.pem.
void make_certificate(const std::string& dir);

// A started server on 127.0.0.1 and an ephemeral port, run on its own thread.
class ServerThread {
 public:
  // On 127.0.0.1 unless keep_host.
  explicit ServerThread(const Router& router, ServerOptions options = {}, bool keep_host = false);
  ~ServerThread();
  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }
  // Graceful stop from the loop thread; returns when run has returned.
  void stop();

 private:
  static ServerOptions local(ServerOptions o, bool keep_host) {
    if (!keep_host) o.host = "127.0.0.1";
    o.port = 0;
    return o;
  }
  Server server_;
  std::thread thread_;
};

}  // namespace vasmid::net::testing
