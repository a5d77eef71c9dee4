/*
 * Builds the web application and connects requests to the hub, the configuration and the worker
 * pool. create_app settles the configuration, the hub's state file and the static folder; the App
 * constructor then installs the header middleware and the route table. The route handlers hold a
 * plain pointer to the App, so it must outlive whatever serves its router. While they run, they
 * come back to it for a fresh configuration, for a password check off the loop or for the
 * configuration lock.
 */
#include "web/app.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "accounts/passwords.hpp"
#include "hub/hub.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"
#include "loop/worker_pool.hpp"
#include "web/json_util.hpp"
#include "web/login.hpp"
#include "web/operator_api.hpp"
#include "web/two_factor_routes.hpp"
#include "web/ws_endpoints.hpp"

namespace vasmid::web {

namespace {

namespace fs = std::filesystem;

// A derivation takes ~0.1 s of one core. Two run at a time, or one on a
// machine of two cores or fewer, so that the loop keeps a core; at most eight
// are handed over, later attempts wait on the loop in arrival order.
std::size_t derivation_threads() { return std::thread::hardware_concurrency() > 2 ? 2 : 1; }
constexpr std::size_t kDerivationsHandedOver = 8;

// One slot for the process; empty means that static_dir searches. As a function-local static it is
// built on first use, so a call during another file's static initialisation finds it ready.
std::optional<fs::path>& static_override() {
  static std::optional<fs::path> folder;
  return folder;
}

fs::path find_static_dir() {
  std::error_code ec;
  std::vector<fs::path> candidates;
  // When the link cannot be read, both folders relative to the program drop out and only a
  // compiled-in path can remain.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = exe.parent_path();
    // For a program in /usr/bin this is /usr/bin/../share/vasmid-server/static, which canonical
    // below turns into /usr/share/vasmid-server/static.
    candidates.push_back(dir / ".." / "share" / "vasmid-server" / "static");
    candidates.push_back(dir / "static");
  }
#ifdef VASMID_SOURCE_STATIC_DIR
  candidates.emplace_back(VASMID_SOURCE_STATIC_DIR);
#endif
  for (const fs::path& candidate : candidates) {
    // The error_code overloads keep the search going: a candidate that cannot be examined counts
    // as absent instead of throwing.
    if (fs::is_directory(candidate, ec)) {
      fs::path resolved = fs::canonical(candidate, ec);
      return ec ? candidate : resolved;
    }
  }
  // No UI anywhere: the page and the static files answer 404.
  return candidates.empty() ? fs::path("static") : candidates.front().lexically_normal();
}

}  // namespace

fs::path static_dir() {
  // The override is looked at on every call, so it wins even after a search result has been
  // cached. The search runs at most once; a folder that appears later is not noticed.
  if (static_override()) return *static_override();
  static const fs::path found = find_static_dir();
  return found;
}

void set_static_dir(fs::path folder) { static_override() = std::move(folder); }

boost::asio::awaitable<net::Response> security_headers(net::Request& request, const net::Next& call_next) {
  // The rest of the chain runs first, because only the finished answer shows which headers it
  // already carries.
  net::Response response = co_await call_next(request);
  // A value that a handler or the file service set stays.
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  for (const auto& [name, value] : kHeaders) {
    if (!response.headers.contains(name)) response.headers.set(name, std::string(value));
  }
  co_return response;
}

// cfg must not be null, since the methods dereference it unchecked; create_app sees to that. The
// routes are added in the body, when all members exist, because add_routes hands static_folder_ to
// the router.
App::App(boost::asio::any_io_executor executor, std::shared_ptr<accounts::ServerConfig> cfg,
         std::optional<fs::path> state_file, fs::path static_folder)
    : cfg_(std::move(cfg)),
      hub_(std::make_unique<hub::Hub>(executor, std::move(state_file))),
      static_folder_(std::move(static_folder)),
      derivations_(std::make_unique<loop::WorkerPool>(executor, derivation_threads(), kDerivationsHandedOver)) {
  router_.use(security_headers);
  add_routes();
}

// Defined here, where Hub and WorkerPool are complete types: the header only declares them, and
// unique_ptr cannot delete an incomplete type.
App::~App() = default;

boost::asio::awaitable<bool> App::check_user(std::string_view name, std::string_view password) {
  // Both views are used up before the wait: name for the lookup, password for the lambda's own
  // string. The worker then touches neither cfg_ nor the caller's buffers, even if a reload
  // replaces the configuration meanwhile.
  auto check = [password = std::string(password), stored = cfg_->password_hash(name)] {
    return accounts::check_password(password, stored);
  };
  co_return co_await derivations_->run(std::move(check));
}

accounts::ServerConfig& App::refresh_config() {
  // A refusal differs from the other outcomes only by the log line; callers get the same object
  // back and need no branch for it.
  if (cfg_->reload_if_changed() == accounts::Reload::refused) {
    log().error("config.json not taken, serving the configuration held: {}", cfg_->refusal);
  }
  return *cfg_;
}

boost::asio::awaitable<accounts::ConfigLock> App::lock_config() {
  const auto deadline = std::chrono::steady_clock::now() + accounts::LOCK_WAIT;
  // Each round tries the lock before it looks at the clock, so at least one attempt is made. The
  // last sleep may run past the deadline and is still followed by one more attempt.
  for (;;) {
    std::optional<accounts::ConfigLock> lock = accounts::ConfigLock::try_acquire(cfg_->path);
    if (lock) {
      // Reloaded only once the lock is held: the previous holder may just have saved, and a change
      // based on the older record would overwrite that save.
      refresh_config();
      co_return std::move(*lock);
    }
    // The other process holds it for one load-change-save: wait on a timer,
    // not in flock, so the loop serves everything else meanwhile.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw accounts::ConfigError(accounts::ConfigLock::path_for(cfg_->path).string() + " is held by another process");
    }
    // sleep_for gets the interval as seconds in a double; 50 ms, for example, would arrive as
    // 0.05.
    co_await loop::sleep_for(std::chrono::duration<double>(accounts::LOCK_RETRY).count());
  }
}

void App::add_routes() {
  using namespace handlers;
  // Adapts a handler taking (App&, Request&) to the router's one-argument form. The inner lambda
  // is no coroutine itself: it passes App on as a parameter, so a suspended handler does not
  // depend on the lambda's captures.
  auto bind = [this](auto handler) {
    return [this, handler](net::Request& request) { return handler(*this, request); };
  };
  router_.post("/api/login", login_body(), bind(login));
  router_.get("/api/2fa/setup", bind(twofa_setup));
  router_.post("/api/2fa/enable", code_body(), bind(twofa_enable));
  router_.post("/api/2fa/verify", code_body(), bind(twofa_verify));
  router_.post("/api/logout", bind(logout));
  router_.get("/api/me", bind(me));
  router_.get("/api/state", bind(state));
  router_.post("/api/reply", reply_body(), bind(reply));
  router_.post("/api/stop", stop_body(), bind(stop));
  router_.post("/api/reset", bind(reset));
  router_.get("/healthz", [this](net::Request&) -> boost::asio::awaitable<net::Response> {
    // Counted without a wait: one consistent view of the table.
    std::int64_t online = 0;
    for (const auto& [id, client] : hub_->clients()) online += client->online ? 1 : 0;
    co_return net::Response::json(object_of({{"ok", true}, {"clients", json::Value(static_cast<long long>(online))}}));
  });
  router_.websocket("/api/client", [this](net::PendingWebSocket& ws) { return client_ws(*this, ws); });
  router_.websocket("/api/web", [this](net::PendingWebSocket& ws) { return web_ws(*this, ws); });
  router_.get("/", [this](net::Request&) -> boost::asio::awaitable<net::Response> {
    // Throws 404 when the folder has no index.html.
    net::Response response = net::file_response(static_folder_ / "index.html");
    // The browser may store the page but has to ask again before using it, so a replaced
    // index.html shows up on the next visit.
    response.headers.set("Cache-Control", "no-cache");
    co_return response;
  });
  router_.mount_static("/static", static_folder_);
}

std::unique_ptr<App> create_app(boost::asio::any_io_executor executor, std::shared_ptr<accounts::ServerConfig> cfg,
                                StateFile state_file, std::optional<fs::path> static_folder) {
  if (!cfg) cfg = std::make_shared<accounts::ServerConfig>(accounts::ServerConfig::load());
  // Three cases become one optional: home gives state.json in the configuration folder, none
  // leaves it empty, and a given path such as /tmp/s.json passes through unchanged.
  std::optional<fs::path> file;
  if (const StatePlace* place = std::get_if<StatePlace>(&state_file)) {
    if (*place == StatePlace::home) file = accounts::home_dir() / "state.json";
  } else {
    file = std::get<fs::path>(state_file);
  }
  return std::make_unique<App>(std::move(executor), std::move(cfg), std::move(file),
                               static_folder ? std::move(*static_folder) : static_dir());
}

}  // namespace vasmid::web
