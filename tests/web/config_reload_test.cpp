// End to end: the application beside another writer of its config.json. Every
// check of a request or a connection follows the file, and a write waits for
// the other writer's lock without holding up the loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>

#include "accounts/passwords.hpp"
#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "loop/task.hpp"
#include "support.hpp"
#include "web/session.hpp"

namespace vasmid::web::testing {
namespace {

class ConfigReloadTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
  }
  // What another process does: its own record of the file, changed and saved.
  void change_file(const std::function<void(accounts::ServerConfig&)>& change) const {
    accounts::ServerConfig other = accounts::ServerConfig::load(cfg->path);
    change(other);
    other.save();
  }
  // 0 when the app endpoint answers a ping with this token, else the close code.
  awaitable<int> app_with(std::string token) {
    auto client = co_await WsClient::connect(port, "/api/client?token=" + token);
    try {
      co_await client->write("{\"type\": \"ping\"}");
    } catch (const std::exception&) {
      // Refused before the ping.
    }
    const std::optional<std::string> frame = co_await client->read();
    co_return frame ? 0 : client->close_code();
  }
  // 0 when the browser endpoint sends its snapshot for this session, else the close code.
  awaitable<int> browser_with(std::string session) {
    auto client = co_await WsClient::connect(port, "/api/web", one_header("Cookie", "vasmid_session=" + session));
    const std::optional<std::string> frame = co_await client->read();
    co_return frame ? 0 : client->close_code();
  }
};

TEST_F(ConfigReloadTest, AFullSessionEndsWithItsBasisInTheFile) {
  struct Case {
    const char* what;
    std::function<void(accounts::ServerConfig&)> change;
  };
  const Case cases[] = {
      {"a new secret", [](accounts::ServerConfig& c) { c.secret = "ein-neues-geheimnis"; }},
      {"the user removed", [](accounts::ServerConfig& c) { c.remove_user("anna"); }},
      {"the second factor reset", [](accounts::ServerConfig& c) { reset_2fa(c, "anna"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
    run([&]() -> awaitable<void> {
      const std::string full = co_await full_login("anna", "richtig-anna");
      const Reply before = co_await call(with_cookie(get("/api/me"), full));
      EXPECT_EQ(before.status, 200);
      const int browser_before = co_await browser_with(full);
      EXPECT_EQ(browser_before, 0);

      change_file(c.change);
      const Reply after = co_await call(with_cookie(get("/api/state"), full));
      EXPECT_EQ(after.status, 401);
      const int browser_after = co_await browser_with(full);
      EXPECT_EQ(browser_after, 4401);
    });
  }
}

// The file changes while a login's password is being checked: the stage it
// answers and the secret that signs its cookie are those of the file then.
TEST_F(ConfigReloadTest, ALoginFollowsAChangeMadeDuringItsCheck) {
  struct Case {
    const char* what;
    std::function<void(accounts::ServerConfig&)> change;
    const char* next;
  };
  const Case cases[] = {
      {"the second factor reset", [](accounts::ServerConfig& c) { reset_2fa(c, "anna"); }, "setup_2fa"},
      {"a new secret", [](accounts::ServerConfig& c) { c.secret = "ein-neues-geheimnis"; }, "otp"},
  };
  const std::string key = "10.0.4.4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
    // The full count: the check lasts long enough to change the file meanwhile.
    cfg->users.find("anna")->as_object().set("pw", accounts::hash_password("richtig-anna"));
    cfg->save();
    run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      std::optional<Reply> login;
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            login = co_await call(post("/api/login", login_body("anna", "richtig-anna"), one_header("X-Forwarded-For", key)));
          },
          asio::detached);
      // Seven attempts of the key held here: the login's own makes the eighth,
      // so the throttle tells when it is being checked.
      std::vector<FailureLog::Attempt> held;
      for (int i = 0; i < 7; ++i) held.push_back(app->failures.reserve(key));
      bool checking = false;
      for (int turn = 0; turn < 100000 && !checking && !login; ++turn) {
        try {
          app->failures.throttle(key);
          co_await asio::post(ex, asio::use_awaitable);
        } catch (const net::HttpError&) {
          checking = true;
        }
      }
      CO_ASSERT_TRUE(checking);
      change_file(c.change);
      held.clear();
      while (!login) co_await loop::sleep_for(0.01);
      EXPECT_EQ(login->status, 200) << login->body;
      EXPECT_EQ(login->body, std::string("{\"user\": \"anna\", \"next\": \"") + c.next + "\"}");
      const Reply me = co_await call(with_cookie(get("/api/me"), login->cookie("vasmid_session").value_or("")));
      EXPECT_EQ(me.status, 200) << "the cookie is signed with the secret in force";
    });
  }
}

TEST_F(ConfigReloadTest, TheAppEndpointChecksTheTokenInForce) {
  const std::string old_token = cfg->client_token;
  std::string new_token;
  change_file([&](accounts::ServerConfig& c) { new_token = c.rotate_token(); });
  run([&]() -> awaitable<void> {
    const int with_old = co_await app_with(old_token);
    EXPECT_EQ(with_old, 4401);
    const int with_new = co_await app_with(new_token);
    EXPECT_EQ(with_new, 0);
  });

  // The environment's token stays in force over every later change of the file.
  const EnvGuard env("VASMID_CLIENT_TOKEN", "aus-der-umgebung");
  cfg->apply_env();
  change_file([](accounts::ServerConfig& c) { c.rotate_token(); });
  run([&]() -> awaitable<void> {
    const int with_env = co_await app_with("aus-der-umgebung");
    EXPECT_EQ(with_env, 0);
    const int with_file = co_await app_with(new_token);
    EXPECT_EQ(with_file, 4401);
  });
}

TEST_F(ConfigReloadTest, AWriteWaitsForAnotherWritersLockWhileTheLoopServes) {
  run([&]() -> awaitable<void> {
    const Reply login = co_await call(post("/api/login", login_body("anna", "richtig-anna")));
    const std::string partial = login.cookie("vasmid_session").value_or("");
    std::optional<accounts::ConfigLock> held = accounts::ConfigLock::try_acquire(cfg->path);
    CO_ASSERT_TRUE(held.has_value());

    std::optional<Reply> verify;
    const std::string code = accounts::totp::now_code(totp_secret.at("anna"));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> awaitable<void> { verify = co_await call(with_cookie(post("/api/2fa/verify", code_body(code)), partial)); },
        asio::detached);
    // The verify waits for the lock; everything else is served meanwhile.
    const Reply health = co_await call(get("/healthz"));
    EXPECT_EQ(health.status, 200);
    const Reply me = co_await call(with_cookie(get("/api/me"), partial));
    EXPECT_EQ(me.status, 200);
    EXPECT_FALSE(verify.has_value());

    held->release();
    for (int i = 0; i < 500 && !verify; ++i) {
      co_await loop::sleep_for(0.01);
    }
    CO_ASSERT_TRUE(verify.has_value());
    EXPECT_EQ(verify->status, 200) << verify->body;
    EXPECT_GE(accounts::ServerConfig::load(cfg->path).user("anna")->find("last_step")->as_int(), 0);
  });
}

}  // namespace
}  // namespace vasmid::web::testing
