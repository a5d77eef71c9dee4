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

#include "net/options.hpp"
#include "net/router.hpp"

namespace vasmid::net {

// The server cannot start: the address cannot be resolved or bound, a TLS file
// is missing or unreadable (the message names it), or the TLS setup fails.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
