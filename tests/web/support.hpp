#pragma once
// The end-to-end fixture: a web application and its HTTP server on
// 127.0.0.1 with an ephemeral port, in a temporary configuration folder, run
// on the test's own io_context together with the test's client coroutine.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "accounts/config.hpp"
#include "hub/hub.hpp"
#include "net/server.hpp"
#include "support/temp_env.hpp"
#include "support/web_client.hpp"
#include "web/app.hpp"

// ASSERT_* cannot return from a coroutine: these end the test's client instead.
#define CO_ASSERT_TRUE(cond)                                                      \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << "CO_ASSERT_TRUE(" #cond ")";                               \
      throw std::runtime_error("assertion failed: " #cond);                       \
    }                                                                             \
  } while (0)
#define CO_ASSERT_EQ(a, b)                                                        \
  do {                                                                            \
    EXPECT_EQ(a, b);                                                              \
    if (!((a) == (b))) throw std::runtime_error("assertion failed: " #a " == " #b); \
  } while (0)

namespace vasmid::web::testing {

namespace asio = boost::asio;

using test_support::EnvGuard;
using test_support::TempDir;

// A password hash of 1000 iterations: verifies like a real one, costs a
// fraction of a millisecond.
std::string cheap_hash(std::string_view password);

// The JSON bodies of POST /api/login and of the two code routes.
std::string login_body(std::string_view user, std::string_view password);
std::string code_body(std::string_view code);

// Writes index.html and app.js into folder.
void write_static_files(const std::filesystem::path& folder);

// A header list of one field (braced lists inside coroutines trip GCC 12).
HeaderList one_header(std::string name, std::string value);

// Seconds since start, on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start);

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The state-file choice of the application (default: no files).
  virtual StateFile state_file_choice() { return StatePlace::none; }

  // Runs body on the loop beside the server; the test fails when body throws
  // or has not finished within timeout_s.
  void run(std::function<asio::awaitable<void>()> body, double timeout_s = 30);

  // A user with password; with_2fa stores a second factor (secret in totp_secret[name],
  // recovery codes in recovery_codes[name]).
  void add_user(const std::string& name, const std::string& password, bool with_2fa);


 public:
  // A call with the session cookie set. (Built outside co_await expressions:
  // GCC 12 mishandles braced temporaries there.)
  static Call with_cookie(Call call, const std::string& token);
  // POST with a JSON body.
  static Call post(std::string target, std::string body = {}, HeaderList headers = {});
  static Call get(std::string target, HeaderList headers = {});

 protected:
  awaitable<Reply> call(Call c) { return http(port, std::move(c)); }
  // Logs in with password and completes the second factor: the full token.
  awaitable<std::string> full_login(const std::string& name, const std::string& password);

  TempDir home;
  std::shared_ptr<accounts::ServerConfig> cfg;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<App> app;
  std::unique_ptr<net::Server> server;
  std::uint16_t port = 0;
  std::map<std::string, std::string> totp_secret;
  std::map<std::string, std::vector<std::string>> recovery_codes;
};

}  // namespace vasmid::web::testing
