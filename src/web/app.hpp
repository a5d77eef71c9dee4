#pragma once
// The web application: one configuration, one hub, the failure log and the
// pending two-factor secrets, and the route table that serves them. Everything
// lives on the one loop thread for the life of the process; only the key
// derivations of logins run on worker threads, over copies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "accounts/config.hpp"
#include "net/router.hpp"
#include "web/throttle.hpp"

namespace vasmid::hub {
class Hub;
}
namespace vasmid::loop {
class WorkerPool;
}

namespace vasmid::web {

inline constexpr std::string_view APP_TITLE = "Vasmid Server";

// Where the hub keeps its files: state.json and library.json in the
// configuration folder, nowhere (a hub without files), or at a given state
// file with library.json beside it.
enum class StatePlace { home, none };
using StateFile = std::variant<StatePlace, std::filesystem::path>;

// The static UI folder: the one set with set_static_dir, else the first that
// exists of <program dir>/../share/vasmid-server/static, <program dir>/static
// and the source tree's static/ (development builds). Looked up once.
std::filesystem::path static_dir();
// Overrides the folder for applications created from now on (tests, host programs).
void set_static_dir(std::filesystem::path folder);

class App {
 public:
  App(boost::asio::any_io_executor executor, std::shared_ptr<accounts::ServerConfig> cfg,
      std::optional<std::filesystem::path> state_file, std::filesystem::path static_folder);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The application's state, reachable from outside the handlers.
  accounts::ServerConfig& cfg() { return *cfg_; }
  const accounts::ServerConfig& cfg() const { return *cfg_; }
  const std::shared_ptr<accounts::ServerConfig>& cfg_ptr() const { return cfg_; }
  hub::Hub& hub() { return *hub_; }
  const net::Router& router() const { return router_; }

  // Takes config.json again when another process changed it (otherwise it
  // costs one stat) and returns the configuration. A file that cannot be
  // taken is logged once, and the configuration held stays in force. Called
  // before the configuration is read for a request or a connection; a reload
  // replaces the whole record, so no reference into it is kept across a wait.
  accounts::ServerConfig& refresh_config();
  // The configuration lock for one reload-change-save, refreshed under it.
  // While another process holds the lock it retries on a timer, so the loop
  // goes on; after LOCK_WAIT it throws ConfigError. Hold the lock only over
  // steps without a wait.
  boost::asio::awaitable<accounts::ConfigLock> lock_config();

  // check_user of the configuration, with the key derivation on a worker
  // thread: the stored hash is looked up now, and the worker gets copies of it
  // and of the password. The answer reflects the hash as it was at the call.
  boost::asio::awaitable<bool> check_user(std::string_view name, std::string_view password);

  // Public for tests (their clock seam); the handlers are its only other users.
  FailureLog failures;
  // User name -> pending TOTP secret, handed out by setup and taken by enable.
  std::unordered_map<std::string, std::string> setup_secrets;

 private:
  void add_routes();

  std::shared_ptr<accounts::ServerConfig> cfg_;
  // Held by pointer, so that this header (part of the package's public
  // surface) needs neither the hub's nor the worker pool's.
  std::unique_ptr<hub::Hub> hub_;
  net::Router router_;
  std::filesystem::path static_folder_;
  std::unique_ptr<loop::WorkerPool> derivations_;
};

// Builds the application. Without a configuration, ServerConfig::load() supplies
// one. The executor is the loop the hub's tasks run on. static_folder defaults
// to static_dir().
std::unique_ptr<App> create_app(boost::asio::any_io_executor executor,
                                std::shared_ptr<accounts::ServerConfig> cfg = nullptr,
                                StateFile state_file = StatePlace::home,
                                std::optional<std::filesystem::path> static_folder = std::nullopt);

// The middleware around every HTTP answer: X-Frame-Options "DENY",
// X-Content-Type-Options "nosniff" and Referrer-Policy "no-referrer", each set
// only when the answer does not carry it yet.
boost::asio::awaitable<net::Response> security_headers(net::Request& request, const net::Next& call_next);


}  // namespace vasmid::web
