#pragma once
// The server runner: ties one configuration to one web application and runs
// the HTTP server for it on one io_context, on the calling thread.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/config.hpp"
#include "net/server.hpp"
#include "web/app.hpp"

namespace vasmid::web {

inline constexpr std::string_view NO_USERS =
    "Kein Benutzer angelegt. Erst `vasmid-server user add <name>` ausf\u00fchren "
    "(oder VASMID_ADMIN_USER/VASMID_ADMIN_PASSWORD setzen).";

// The runner's refusal to start: nobody could log in. Deliberately no
// std::exception, so that no handler of ordinary errors catches it on its way
// up; the command line ends the process with status 1 and this message.
class NoUsers {
 public:
  std::string_view message() const { return NO_USERS; }
};

class VasmidServer {
  // First, so that it outlives the application whose hub runs tasks on it.
  std::unique_ptr<boost::asio::io_context> ioc_ = std::make_unique<boost::asio::io_context>();

 public:
  // Applies the environment overrides to the configuration (a given one is
  // changed in place) and builds the application; binds nothing.
  explicit VasmidServer(std::string host = "0.0.0.0", std::int64_t port = 8765,
                        std::shared_ptr<accounts::ServerConfig> config = nullptr,
                        StateFile state_file = StatePlace::home,
                        std::optional<std::string> ssl_certfile = std::nullopt,
                        std::optional<std::string> ssl_keyfile = std::nullopt);
  ~VasmidServer();
  VasmidServer(const VasmidServer&) = delete;
  VasmidServer& operator=(const VasmidServer&) = delete;

  // Throws NoUsers when the configuration has no user (and binds nothing).
  // Otherwise serves HTTP, or HTTPS with tls, until SIGINT or SIGTERM (or
  // stop()); then returns. A port that cannot be bound or an unreadable TLS
  // file throws net::StartError.
  void run();
  // From the loop thread while run() serves: a graceful stop.
  void stop();

  boost::asio::io_context& context() { return *ioc_; }

  std::string host;
  std::int64_t port;
  std::shared_ptr<accounts::ServerConfig> config;
  std::unique_ptr<App> app;
  // Set when either TLS file is given: HTTPS then.
  std::optional<net::TlsOptions> tls;

  // Called on the loop thread once the server listens, before it serves (tests
  // and host programs learn the bound port here).
  std::function<void(net::Server&)> on_started;

 private:
  std::unique_ptr<net::Server> server_;
};

}  // namespace vasmid::web
