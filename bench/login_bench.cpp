// Logins while an app pings every 10 ms: the server on a loop thread of its
// own, the app and the browsers on client threads, over 127.0.0.1. Prints the
// app's pong round trips during bursts of 8 and 50 logins from distinct
// addresses, each login's time against one key derivation measured in the same
// run, and an unknown name's answer time against a wrong password's.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/config.hpp"
#include "accounts/passwords.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"
#include "net/server.hpp"
#include "support/temp_env.hpp"
#include "support/web_client.hpp"
#include "web/app.hpp"

namespace asio = boost::asio;
using namespace vasmid;
using web::testing::Call;
using web::testing::Reply;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPingEvery = std::chrono::milliseconds(10);
constexpr double kFailurePauseMs = 800;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs body on a fresh client loop of the calling thread until it ends.
void run_client(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context ioc;
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

// The app: one ping every 10 ms on its own thread and WebSocket, each pong's
// round trip kept with the time its ping left.
class Pinger {
 public:
  Pinger(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    thread_ = std::thread([this] { run_client([this] { return pings(); }); });
    while (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Pinger() {
    stop_ = true;
    thread_.join();
  }

  // The worst round trip and the count of pings sent in [from, to].
  std::pair<double, std::size_t> worst(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    double most = 0;
    std::size_t n = 0;
    for (const auto& [sent, rtt_ms] : rtts_) {
      if (sent < from || sent > to) continue;
      most = std::max(most, rtt_ms);
      ++n;
    }
    return {most, n};
  }

 private:
  asio::awaitable<void> pings() {
    const std::string target = "/api/client?token=" + token_;
    auto ws = co_await web::testing::WsClient::connect(port_, target);
    co_await ws->write("{\"type\": \"ping\", \"client\": \"bench\", \"t\": 0}");
    co_await ws->read();
    connected_ = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (long n = 1; !stop_; ++n) {
      const auto sent = Clock::now();
      co_await ws->write("{\"type\": \"ping\", \"t\": " + std::to_string(n) + "}");
      co_await ws->read();
      const double rtt = ms_between(sent, Clock::now());
      {
        std::lock_guard lock(mutex_);
        rtts_.emplace_back(sent, rtt);
      }
      next += kPingEvery;
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await ws->close();
  }

  std::uint16_t port_;
  std::string token_;
  std::atomic<bool> connected_ = false, stop_ = false;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> rtts_;
  std::thread thread_;
};

std::string login_body(const std::string& user, const std::string& password) {
  json::Object body;
  body.set("username", user);
  body.set("password", password);
  return json::dump(body);
}

struct Login {
  std::string user, password;
};

// The logins all at once, each from an address of its own; their times in ms.
std::vector<double> logins_at_once(std::uint16_t port, const std::vector<Login>& logins, int expected_status) {
  static int next_address = 0;
  std::vector<double> times(logins.size());
  auto one = [&](std::size_t i, Call call) -> asio::awaitable<void> {
    const auto start = Clock::now();
    Reply reply = co_await web::testing::http(port, std::move(call));
    times[i] = ms_between(start, Clock::now());
    if (reply.status != expected_status) std::fprintf(stderr, "login %zu: status %d\n", i, reply.status);
  };
  run_client([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < logins.size(); ++i) {
      ++next_address;
      Call call{"POST", "/api/login", login_body(logins[i].user, logins[i].password), {}};
      call.headers.emplace_back("X-Forwarded-For",
                                "10.7." + std::to_string(next_address / 250) + "." + std::to_string(next_address % 250));
      asio::co_spawn(ex, one(i, std::move(call)), asio::detached);
    }
  });
  return times;
}

}  // namespace

int main() {
  // The request log would bury the figures.
  log().set_level(spdlog::level::warn);
  test_support::TempDir home;
  auto cfg = std::make_shared<accounts::ServerConfig>();
  cfg->path = home.path() / "config.json";
  cfg->secret = "bench-secret";
  cfg->client_token = "bench-token-0123456789abcdef0123";
  const std::string stored = accounts::hash_password("richtig");
  json::Object admin;
  admin.set("pw", stored);
  cfg->users.set("admin", std::move(admin));

  asio::io_context server_loop;
  auto app = web::create_app(server_loop.get_executor(), cfg, web::StatePlace::none, home.path() / "static");
  net::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto server = std::make_unique<net::Server>(server_loop, app->router(), options);
  server->start();
  const std::uint16_t port = server->port();
  std::thread loop_thread([&] { server_loop.run(); });

  // One derivation alone, on this thread, before and after the load.
  auto derivation_ms = [&](int n) {
    std::vector<double> runs;
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      (void)accounts::verify_password("falsch", stored);
      runs.push_back(ms_between(start, Clock::now()));
    }
    return median(runs);
  };
  std::printf("one derivation alone before the load: %.1f ms\n", derivation_ms(5));

  {
    Pinger app_pings(port, cfg->client_token);
    auto phase = [&](const char* what, std::size_t count) {
      std::vector<Login> logins(count, Login{"admin", "richtig"});
      const auto from = Clock::now();
      std::vector<double> times = logins_at_once(port, logins, 200);
      // The last pings of the phase come back after the last login.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto [worst, pings] = app_pings.worst(from, Clock::now());
      std::sort(times.begin(), times.end());
      std::printf("%s: %zu logins from distinct addresses in %.0f ms; app pong worst %.2f ms over %zu pings"
                  " (goal <= 10); login ms min %.1f median %.1f max %.1f\n",
                  what, count, times.back(), worst, pings, times.front(), median(times), times.back());
      return times;
    };

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto idle = app_pings.worst(Clock::now() - std::chrono::milliseconds(500), Clock::now());
    std::printf("idle: app pong worst %.2f ms over %zu pings\n", idle.first, idle.second);

    // Interleaved with derivations on this thread, so that both meet the same machine.
    std::vector<double> alone, derivations;
    for (int i = 0; i < 9; ++i) {
      alone.push_back(logins_at_once(port, {Login{"admin", "richtig"}}, 200).front());
      derivations.push_back(derivation_ms(1));
    }
    std::printf("one login alone: median %.1f ms, one derivation alone: median %.1f ms: %.2fx (goal <= 1.2)\n",
                median(alone), median(derivations), median(alone) / median(derivations));

    phase("burst of 8", 8);
    phase("burst of 50", 50);

    // One at a time, alternating, each from its own address.
    std::vector<double> unknown, wrong;
    for (int i = 0; i < 10; ++i) {
      unknown.push_back(logins_at_once(port, {Login{"niemand", "falsch"}}, 401).front());
      wrong.push_back(logins_at_once(port, {Login{"admin", "falsch"}}, 401).front());
    }
    const double u = median(unknown), w = median(wrong);
    std::printf("unknown name median %.1f ms, wrong password median %.1f ms: %+.1f%% (goal within 5%%);"
                " without the 800 ms pause %.1f vs %.1f ms: %+.1f%%\n",
                u, w, (u - w) / w * 100, u - kFailurePauseMs, w - kFailurePauseMs,
                (u - w) / (w - kFailurePauseMs) * 100);
  }
  std::printf("one derivation alone after the load: %.1f ms\n", derivation_ms(5));

  asio::post(server_loop, [&] { server->stop(); });
  loop_thread.join();
  server.reset();
  app.reset();
  return 0;
}
