#pragma once
// What the listener shares with its connections. Internal to the net layer.
// Connections hold it by shared_ptr, so it outlives a Server whose io_context
// still holds coroutine frames.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/http.hpp"
#include "net/options.hpp"

namespace vasmid::net {
class Router;
}

namespace vasmid::net::detail {

struct ServerState {
  ServerState(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  const Router& router;
  ServerOptions options;
  std::unique_ptr<boost::asio::ssl::context> tls;  // set for HTTPS
  bool stopping = false;

  // Open connections by id, each with how to end it at stop: an idle HTTP
  // connection drops its socket, a WebSocket sends 1001. Connections remove
  // themselves when they end.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> http_connections;
  std::unordered_map<std::uint64_t, std::function<void()>> websockets;
};

// Removes its entry from a registry when the connection's coroutine ends.
class Registration {
 public:
  Registration(std::shared_ptr<ServerState> state,
               std::unordered_map<std::uint64_t, std::function<void()>> ServerState::*table,
               std::function<void()> on_stop)
      : state_(std::move(state)), table_(table), id_(state_->next_id++) {
    ((*state_).*table_)[id_] = std::move(on_stop);
  }
  ~Registration() { ((*state_).*table_).erase(id_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
  std::unordered_map<std::uint64_t, std::function<void()>> ServerState::*table_;
  std::uint64_t id_;
};

// The peer's address as text; IPv4-mapped IPv6 peers of a dual-stack socket
// are shown as IPv4.
std::string peer_text(const boost::asio::ip::tcp::socket& socket);

// One connection each; they return when the connection has ended.
boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);

// The access line: client, method, path (never a query: it may carry the
// client token), status. Cookies are never logged.
void log_access(const Request& request, std::string_view what);

}  // namespace vasmid::net::detail
