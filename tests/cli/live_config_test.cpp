// The command line beside a running `vasmid-server serve`: both change one
// config.json, each process takes the other's changes, and neither undoes them.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/config.hpp"
#include "accounts/recovery.hpp"
#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "process.hpp"
#include "support/temp_env.hpp"
#include "web/support.hpp"

namespace vasmid::cli::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using accounts::ServerConfig;
using web::testing::Reply;
using web::testing::WebTest;
using namespace std::chrono_literals;

// Runs one client coroutine to its end on a loop of its own.
template <class T>
T sync(asio::awaitable<T> body) {
  asio::io_context io;
  std::exception_ptr failure;
  T result{};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the app endpoint does with a token: 0 when it answers a ping, else
// its close code.
asio::awaitable<int> app_endpoint(std::uint16_t port, std::string token) {
  auto ws = co_await web::testing::WsClient::connect(port, "/api/client?token=" + token);
  try {
    co_await ws->write("{\"type\": \"ping\"}");
  } catch (const std::exception&) {
    // A refused connection may be gone before the ping.
  }
  const std::optional<std::string> frame = co_await ws->read();
  co_return frame ? 0 : ws->close_code();
}

constexpr int kCodesPerUser = 40;

// A configuration folder whose users all have a second factor and many
// recovery codes (each sign-in with one is a write of config.json by the
// server), and `serve` running on it.
class LiveConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    write_users();
    start();
  }
  // admin, bob and carl as new, with fresh codes; the server is not running.
  void write_users() {
    ServerConfig cfg = ServerConfig::load(file());
    codes_.clear();
    for (const std::string user : {"admin", "bob", "carl"}) {
      json::Object entry;
      entry.set("pw", web::testing::cheap_hash(user + "-password"));
      cfg.users.set(user, std::move(entry));
      std::vector<std::string> hashes;
      for (std::string& code : accounts::totp::new_recovery_codes(kCodesPerUser)) {
        hashes.push_back(accounts::totp::hash_recovery(code));
        codes_[user].push_back(std::move(code));
      }
      enable_2fa(cfg, user, accounts::totp::new_secret(), hashes, -1);
    }
  }
  void TearDown() override {
    if (server_) stop();
  }

  fs::path file() const { return home_.path() / "config.json"; }
  test::Env env(test::Env extra = {}) const {
    test::Env e{{"VASMID_SERVER_HOME", home_.path().string()}, {"HOME", home_.path().string()}};
    for (auto& [name, value] : extra) e[name] = value;
    return e;
  }

  void start() {
    port_ = static_cast<std::uint16_t>(free_port());
    server_ = std::make_unique<Child>(std::vector<std::string>{VASMID_SERVER_EXE, "serve", "--no-state", "--host",
                                                               "127.0.0.1", "--port", std::to_string(port_)},
                                      env());
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = answers(port_);
      if (!up) server_->wait_for_error("never printed", 25ms);
    }
    ASSERT_TRUE(up) << server_->err();
  }
  // Stops the server: its log.
  std::string stop() {
    server_->signal(SIGTERM);
    const Outcome o = server_->finish(30s);
    server_.reset();
    EXPECT_EQ(o.status, 0) << o.err;
    return o.err;
  }
  void restart() {
    stop();
    start();
  }

  Outcome cli(std::vector<std::string> args, test::Env extra = {}) const {
    args.insert(args.begin(), VASMID_SERVER_EXE);
    return run(args, env(std::move(extra)));
  }

  Reply call(web::testing::Call c) const { return sync(web::testing::http(port_, std::move(c))); }
  int login(const std::string& user, const std::string& password) const {
    return call(WebTest::post("/api/login", web::testing::login_body(user, password))).status;
  }
  // Password, then the user's next recovery code: the reply of the second
  // step. Its success is a write of config.json by the server.
  Reply sign_in(const std::string& user) {
    const Reply first = call(WebTest::post("/api/login", web::testing::login_body(user, user + "-password")));
    EXPECT_EQ(first.status, 200) << first.body;
    const std::string code = codes_.at(user).front();
    codes_.at(user).pop_front();
    const Reply second = call(WebTest::with_cookie(WebTest::post("/api/2fa/verify", web::testing::code_body(code)),
                                                   first.cookie("vasmid_session").value_or("")));
    if (second.status != 200) codes_.at(user).push_front(code);
    return second;
  }
  std::string full_session(const std::string& user) {
    const Reply r = sign_in(user);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.cookie("vasmid_session").value_or("");
  }
  int me(const std::string& session) const {
    return call(WebTest::with_cookie(WebTest::get("/api/me"), session)).status;
  }
  int app_endpoint(const std::string& token) const { return sync(test::app_endpoint(port_, token)); }

  // The recovery hashes that the file should hold for user: those of the
  // codes not used yet.
  json::Value unused_hashes(const std::string& user) const {
    json::Array hashes;
    for (const std::string& code : codes_.at(user)) hashes.emplace_back(accounts::totp::hash_recovery(code));
    return hashes;
  }
  void expect_server_writes_kept(const ServerConfig& now) const {
    for (const auto& [user, codes] : codes_) {
      SCOPED_TRACE(user);
      if (const json::Object* entry = now.user(user); entry && entry->find("recovery")) {
        EXPECT_EQ(*entry->find("recovery"), unused_hashes(user));
      }
    }
  }

  test_support::TempDir home_;
  std::unique_ptr<Child> server_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::deque<std::string>> codes_;
};

TEST_F(LiveConfig, CommandsTakeEffectAtOnceAndStay) {
  struct Case {
    const char* what;
    std::vector<std::string> command;
    test::Env env;
    // Whether the change is in force, asked of the running server.
    std::function<bool()> in_force;
    // Whether config.json holds it.
    std::function<bool(const ServerConfig&)> stored;
  };
  std::string admin_session;
  std::string bob_session;
  std::string old_token;
  std::string new_token;
  const Case cases[] = {
      {"user remove", {"user", "remove", "bob"}, {},
       [&] { return me(bob_session) == 401 && me(admin_session) == 200; },
       [](const ServerConfig& c) { return c.user("bob") == nullptr; }},
      // Ends the full sessions of that user only.
      {"user reset-2fa", {"user", "reset-2fa", "admin"}, {},
       [&] { return me(admin_session) == 401 && me(bob_session) == 200; },
       [](const ServerConfig& c) { return !has_2fa(c, "admin") && has_2fa(c, "bob"); }},
      {"token --rotate", {"token", "--rotate"}, {},
       [&] { return app_endpoint(old_token) == 4401 && app_endpoint(new_token) == 0; },
       [&](const ServerConfig& c) { return c.client_token == new_token; }},
      {"user add with a new password", {"user", "add", "bob"}, {{"VASMID_PASSWORD", "bob-new-password"}},
       [&] { return login("bob", "bob-new-password") == 200; },
       [](const ServerConfig& c) { return c.check_user("bob", "bob-new-password") && has_2fa(c, "bob"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admin_session = full_session("admin");
    bob_session = full_session("bob");
    old_token = ServerConfig::load(file()).client_token;
    ASSERT_FALSE(c.in_force());

    const Outcome o = cli(c.command, c.env);
    ASSERT_EQ(o.status, 0) << o.err;
    new_token = o.out.substr(0, o.out.find('\n'));
    EXPECT_TRUE(c.in_force()) << "on the next request";

    // The server's own write of config.json keeps the change, and the change
    // keeps the server's write.
    full_session("carl");
    EXPECT_TRUE(c.in_force()) << "after the server's write";
    const ServerConfig now = ServerConfig::load(file());
    EXPECT_TRUE(c.stored(now));
    expect_server_writes_kept(now);

    restart();
    EXPECT_TRUE(c.in_force()) << "after a restart";

    stop();
    write_users();
    start();
  }
}

TEST_F(LiveConfig, TheCommandLineBesideServerWritesLosesNothing) {
  constexpr int kAdded = 6;
  constexpr int kWritesPerCommand = 3 * kCodesPerUser / kAdded - 1;
  const std::string users[] = {"admin", "bob", "carl"};
  int writes = 0;
  for (int i = 0; i < kAdded; ++i) {
    const std::string name = "user" + std::to_string(i);
    Child add({VASMID_SERVER_EXE, "user", "add", name}, env({{"VASMID_PASSWORD", name + "-password"}}));
    // Sign-ins while the command runs, so that the server's writes fall
    // before, inside and after the command's own load-change-save.
    int during = 0;
    do {
      if (during++ < kWritesPerCommand) {
        EXPECT_EQ(sign_in(users[writes++ % 3]).status, 200);
      }
    } while (!add.wait_for_output("gespeichert", during < kWritesPerCommand ? 1ms : 20ms));
    const Outcome o = add.finish(30s);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const ServerConfig now = ServerConfig::load(file());
  for (int i = 0; i < kAdded; ++i) {
    const std::string name = "user" + std::to_string(i);
    EXPECT_TRUE(now.check_user(name, name + "-password")) << name;
  }
  expect_server_writes_kept(now);
  EXPECT_EQ(login("user0", "user0-password"), 200);
}

TEST_F(LiveConfig, ABrokenHandEditIsLoggedOnceAndLeftAlone) {
  const std::string session = full_session("admin");
  const std::string token = ServerConfig::load(file()).client_token;
  const std::string good = slurp(file());
  const std::string broken = good.substr(0, good.size() / 2);
  std::ofstream(file(), std::ios::trunc) << broken;

  // The server goes on with what it holds.
  EXPECT_EQ(me(session), 200);
  EXPECT_EQ(login("bob", "bob-password"), 200);
  EXPECT_EQ(app_endpoint(token), 0);
  // A sign-in that must write fails as a failed save does.
  EXPECT_EQ(sign_in("carl").status, 500);
  EXPECT_EQ(me(session), 200);
  EXPECT_EQ(slurp(file()), broken) << "the operator's text stays";

  // Readable again: taken, and written to again.
  std::ofstream(file(), std::ios::trunc) << good;
  EXPECT_EQ(me(session), 200);
  EXPECT_EQ(sign_in("carl").status, 200);
  expect_server_writes_kept(ServerConfig::load(file()));

  const std::string log = stop();
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = log.find("config.json not taken", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << log;
  EXPECT_NE(log.find("is not valid JSON"), std::string::npos) << log;
}

}  // namespace
}  // namespace vasmid::cli::test
