#pragma once
// The HTTP server: a listener on one address and port, plain HTTP or TLS, one
// coroutine per connection on the one io_context, driving a Router.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/proxy.hpp"
#include "net/router.hpp"

namespace vasmid::net {

// The server cannot start: the address cannot be resolved or bound, a TLS file
// is missing or unreadable (the message names it), or the TLS setup fails.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsOptions {
  // PEM files. A certificate file that also holds the key works alone (empty
  // key_file); a key file without a certificate file is a StartError.
  std::string cert_file;
  std::string key_file;
};

struct ServerOptions {
  // A literal IPv4/IPv6 address or a host name (its first address is bound).
  // "0.0.0.0" is every IPv4 interface; the empty text and "::" mean every
  // interface of both kinds (a dual-stack socket).
  std::string host = "0.0.0.0";
  std::uint16_t port = 8765;     // 0: an ephemeral port (see Server::port)
  std::optional<TlsOptions> tls; // HTTPS on the port when set; TLS 1.2 or newer
  TrustedProxies trusted_proxies = TrustedProxies::parse(TrustedProxies::kDefault);

  std::size_t max_header_bytes = 8 * 1024;       // 431 beyond
  std::size_t max_body_bytes = 1024 * 1024;      // 413 beyond, refused before reading it
  std::chrono::seconds request_timeout{30};      // head and body of one request
  std::chrono::seconds keep_alive_timeout{5};    // idle between requests
  std::chrono::seconds shutdown_grace{10};       // for requests in progress at stop
};

// Lives on the loop thread. The router must outlive the server.
class Server {
 public:
  // Uses the caller's io_context (the application's background tasks run on it).
  Server(asio::io_context& ioc, const Router& router, ServerOptions options);
  // Owns an io_context of its own.
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::io_context& context();

  // Loads TLS, resolves and binds, starts accepting; logs the start line.
  // Throws StartError. Does not run the io_context.
  void start();
  // The bound port (after start).
  std::uint16_t port() const;

  // Graceful stop, from the loop thread: stop accepting, close WebSockets with
  // 1001, let requests in progress finish (up to shutdown_grace) and drop idle
  // connections; then stops the io_context, so that run() returns. Idempotent.
  void stop();

  // Stop on SIGINT or SIGTERM, start() unless started, call on_started, and run
  // the io_context on the calling thread until the server has stopped. The
  // signals are caught before the port is bound, so a stop request that comes
  // as soon as the port answers is never lost.
  void run(const std::function<void(Server&)>& on_started = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vasmid::net
