// The server runner and the application's construction: environment
// overrides, the refusal without users, HTTP and HTTPS, the state-file choice.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "json/json.hpp"
#include "support.hpp"
#include "support/certificate.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vasmid::web::testing {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A port that was free a moment ago.
std::uint16_t free_port() {
  // Port 0 lets the system choose. The acceptor closes on return, so nothing reserves the number
  // for the caller.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Tries to bind the port and never listens. Opening and binding in separate steps leaves address
// reuse unset, which the acceptor constructor used in free_port would switch on. The second call
// overwrites ec, but binding a socket that failed to open fails as well. The acceptor's destructor
// gives the port back.
bool port_is_free(std::uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Unlike the fixture of the login tests, this one starts nothing: each test builds its own
// VasmidServer, and serve() runs it around a coroutine. The configuration and state paths lie
// under a temporary home named by the environment.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_static_files(home.path() / "static");
    // The directory is set by a free function and not given to a server, so every test sets it
    // anew for its own home.
    set_static_dir(home.path() / "static");
  }

  // Saved before it is returned, so the file and the record in memory agree on anna when a server
  // is built from it.
  std::shared_ptr<accounts::ServerConfig> config_with_user() {
    auto cfg = std::make_shared<accounts::ServerConfig>(accounts::ServerConfig::load(home.path() / "config.json"));
    json::Object entry;
    entry.set("pw", cheap_hash("geheim"));
    cfg->users.set("anna", entry);
    cfg->save();
    return cfg;
  }

  // Runs the server and, once it listens, body; then stops it.
  void serve(VasmidServer& server, std::function<awaitable<void>(std::uint16_t)> body) {
    // run() blocks until the server is stopped, so these locals outlive the handlers that refer to
    // them. The path is: run() listens, on_started spawns body on the server's loop, the end of
    // body stops the server, and run() returns here.
    bool done = false;
    std::exception_ptr failure;
    // Replaces whatever port the server was built with. The system picks a free one, and body
    // learns it from the listening server.
    server.port = 0;
    server.on_started = [&](net::Server& listening) {
      // A completion handler instead of detached, because it is also called when body throws. The
      // server is then stopped in both cases; otherwise run() would not return and the test would
      // hang.
      asio::co_spawn(listening.context(), body(listening.port()), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        server.stop();
      });
    };
    server.run();
    // Catches a run() that came back without body having ended.
    ASSERT_TRUE(done);
    // Carries an exception from the loop back to the test, where it counts as a failure.
    if (failure) std::rethrow_exception(failure);
  }

  // The order of these members matters: home_env needs the path of home, so home is built first.
  // Destruction goes the other way round, so the environment is restored before the directory
  // goes.
  TempDir home;
  EnvGuard home_env{"VASMID_SERVER_HOME", home.path().string()};
  // No value is given for these three, so that settings in the environment of the test run can
  // neither create a user nor replace the token.
  EnvGuard admin{"VASMID_ADMIN_USER", std::nullopt};
  EnvGuard admin_password{"VASMID_ADMIN_PASSWORD", std::nullopt};
  EnvGuard client_token{"VASMID_CLIENT_TOKEN", std::nullopt};
};

TEST_F(ServerTest, RefusesToStartWithoutUsers) {
  // A definite port and not 0, since the test asks afterwards whether exactly this one was left
  // unbound.
  const std::uint16_t port = free_port();
  // A null configuration makes the server load its own, which is how config.json comes to exist
  // below.
  VasmidServer server("127.0.0.1", port, nullptr, StatePlace::none);
  try {
    server.run();
    FAIL() << "run() started without users";
  } catch (const NoUsers& refusal) {
    EXPECT_EQ(refusal.message(),
              "Kein Benutzer angelegt. Erst `vasmid-server user add <name>` ausf\xc3\xbchren "
              "(oder VASMID_ADMIN_USER/VASMID_ADMIN_PASSWORD setzen).");
  }
  EXPECT_TRUE(port_is_free(port));
  EXPECT_TRUE(fs::exists(home.path() / "config.json")) << "the load created it";
}

TEST_F(ServerTest, EnvironmentOverridesApplyInTheConstructor) {
  EnvGuard user{"VASMID_ADMIN_USER", "admin"};
  EnvGuard password{"VASMID_ADMIN_PASSWORD", "sehr-geheim"};
  EnvGuard token{"VASMID_CLIENT_TOKEN", "aus-der-umgebung"};
  auto cfg = std::make_shared<accounts::ServerConfig>(accounts::ServerConfig::load());
  // Kept before the constructor replaces the token in memory, to compare with the file later.
  const std::string stored_token = cfg->client_token;
  VasmidServer server("127.0.0.1", 0, cfg, StatePlace::none);
  // Compares the pointers, so the server must hold this very object and not an equal copy.
  EXPECT_EQ(server.config, cfg) << "a given configuration is changed in place";
  EXPECT_EQ(cfg->client_token, "aus-der-umgebung");
  EXPECT_TRUE(cfg->check_user("admin", "sehr-geheim"));
  std::ifstream file(home.path() / "config.json");
  const json::Value saved = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  // The two overrides differ: the administrator is written to the file, while the token is not.
  EXPECT_NE(saved.find("users")->find("admin"), nullptr);
  EXPECT_EQ(saved.find("client_token")->as_string(), stored_token) << "the token override stays in memory";

  serve(server, [&](std::uint16_t port) -> awaitable<void> {
    Reply health = co_await http(port, WebTest::get("/healthz"));
    EXPECT_EQ(health.body, "{\"ok\": true, \"clients\": 0}");
    Reply page = co_await http(port, WebTest::get("/"));
    EXPECT_EQ(page.status, 200);
  });
}

TEST_F(ServerTest, StopsCleanlyWithOpenConnections) {
  auto cfg = config_with_user();
  // A full session holds only while its user has a second factor, so anna gets one before a
  // session is signed for her. The entry is copied, changed and set again.
  json::Object entry = cfg->users.find("anna")->as_object();
  entry.set("totp", "JBSWY3DPEHPK3PXP");
  cfg->users.set("anna", entry);
  {
    VasmidServer server("127.0.0.1", 0, cfg, StatePlace::none);
    // Declared outside the coroutine so that both connections are still open when it ends and the
    // server stops.
    std::unique_ptr<WsClient> app_client, browser;
    serve(server, [&](std::uint16_t port) -> awaitable<void> {
      std::string target = "/api/client?token=" + cfg->client_token;
      app_client = co_await WsClient::connect(port, std::move(target));
      co_await app_client->write("{\"type\": \"hello\", \"client\": \"A\", \"heartbeat\": 10}");
      HeaderList cookie = one_header("Cookie", "vasmid_session=" + sign_session(*cfg, "anna", Stage::full));
      std::string web = "/api/web";
      browser = co_await WsClient::connect(port, std::move(web), std::move(cookie));
      // Waiting for the snapshot makes sure that the browser was admitted before the server is
      // stopped.
      auto snapshot = co_await browser->read();
      EXPECT_TRUE(snapshot);
      // Both read on, as real peers do, so that they answer the server's close.
      for (WsClient* peer : {app_client.get(), browser.get()}) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [peer]() -> awaitable<void> {
              // Reads until no frame comes, which is the end of the connection. The pointer is
              // captured by value, and the clients it points to belong to the enclosing block, so
              // they outlive the coroutine that spawned this one.
              std::optional<std::string> frame;
              do frame = co_await peer->read();
              while (frame);
            },
            asio::detached);
      }
    });
    // The runner goes with both connections still open and the watchdog pending.
    EXPECT_FALSE(server.app->hub()._watchdog.done());
    // Both clients go before the server, on whose loop they were connected.
    app_client.reset();
    browser.reset();
  }
  SUCCEED();
}

TEST_F(ServerTest, ServesHttpsWithTheGivenFiles) {
  const fs::path cert = home.path() / "cert.pem";
  const fs::path key = home.path() / "key.pem";
  // Both files are written before the server starts, because run() fails when it cannot read them.
  test_support::write_certificate(cert, key);
  VasmidServer server("127.0.0.1", 0, config_with_user(), StatePlace::none, cert.string(), key.string());
  // Stops the test here if no TLS settings were made, as the next lines dereference them.
  ASSERT_TRUE(server.tls);
  EXPECT_EQ(server.tls->cert_file, cert.string());
  EXPECT_EQ(server.tls->key_file, key.string());
  serve(server, [&](std::uint16_t port) -> awaitable<void> {
    Reply health = co_await https(port, WebTest::get("/healthz"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("X-Frame-Options"), "DENY");
    Reply login = co_await https(port, WebTest::post("/api/login", R"({"username": "anna", "password": "geheim"})"));
    EXPECT_EQ(login.status, 200);
    // No forwarded header is sent, so Secure follows from the TLS connection itself.
    EXPECT_NE(login.set_cookie_line("vasmid_session").find("Secure"), std::string::npos)
        << login.set_cookie_line("vasmid_session");
  });
}

TEST_F(ServerTest, UnreadableTlsFileStopsTheStart) {
  // Built outside the expectation on purpose: the constructor accepts paths that do not exist, and
  // the error comes only from run().
  VasmidServer server("127.0.0.1", 0, config_with_user(), StatePlace::none, (home.path() / "none.pem").string(),
                      (home.path() / "none.key").string());
  EXPECT_THROW(server.run(), net::StartError);
}

TEST(CreateApp, StateFileChoice) {
  TempDir home;
  EnvGuard home_env{"VASMID_SERVER_HOME", home.path().string()};
  // This context is never run. It only lends its executor, so everything checked here is settled
  // when create_app returns.
  asio::io_context ioc;

  // Without a configuration it loads one, creating config.json.
  auto by_default = create_app(ioc.get_executor());
  EXPECT_TRUE(fs::exists(home.path() / "config.json"));
  EXPECT_FALSE(by_default->cfg().secret.empty());
  EXPECT_EQ(by_default->hub().state_file, home.path() / "state.json");
  EXPECT_EQ(by_default->hub().library_file, home.path() / "library.json");

  // The configuration is shared with the first application, so the only difference is the choice
  // of place. Without a state file there is no library file either.
  auto none = create_app(ioc.get_executor(), by_default->cfg_ptr(), StatePlace::none);
  EXPECT_EQ(none->hub().state_file, std::nullopt);
  EXPECT_EQ(none->hub().library_file, std::nullopt);

  // The library file follows the directory of the chosen state file and not the server's home:
  // sub/live.json leads to sub/library.json.
  const fs::path elsewhere = home.path() / "sub" / "live.json";
  auto path = create_app(ioc.get_executor(), by_default->cfg_ptr(), elsewhere);
  EXPECT_EQ(path->hub().state_file, elsewhere);
  EXPECT_EQ(path->hub().library_file, home.path() / "sub" / "library.json");
}

}  // namespace
}  // namespace vasmid::web::testing
