// Fan-out over 127.0.0.1: apps send ~300-byte events, 100 browsers receive
// every one. The server runs on a loop thread of its own (its CPU time is that
// thread's), the apps and the browsers on client threads. For 1 and 10 apps it
// steps through rising rates and prints per rate the delivered share, p50/p99
// latency and the server's CPU per delivery; then the knee (the highest rate
// with >= 98% delivered and p50 <= 20 ms), the latency at half the knee, and
// the same load with one more browser that never reads: the share the others
// get, their p99, and the process's RSS over the run.
//
// FANOUT_RATES (events/s, comma-separated), FANOUT_DUR_S (per rate) and
// FANOUT_STUCK_S (the run with the stuck browser) override the defaults.

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/config.hpp"
#include "accounts/two_factor.hpp"
#include "hub/hub.hpp"
#include "json/value.hpp"
#include "loop/log.hpp"
#include "net/server.hpp"
#include "support/temp_env.hpp"
#include "support/web_client.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

namespace asio = boost::asio;
using namespace vasmid;
using web::testing::WsClient;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBrowsers = 100;
constexpr int kBrowserThreads = 4;
constexpr int kMaxPhases = 64;
constexpr int kTinyBuffer = 4096;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double env_or(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::vector<double> rates_from_env() {
  std::vector<double> rates;
  std::string list = std::getenv("FANOUT_RATES") ? std::getenv("FANOUT_RATES") : "200,400,700,1000,1400,2000,2800,4000,5600,8000";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) rates.push_back(std::atof(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return rates;
}

// CPU seconds of one thread.
double thread_cpu_s(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// What the browsers of one client thread received, per phase.
struct Tally {
  std::mutex mutex;
  long delivered[kMaxPhases] = {};
  std::vector<double> latency_ms[kMaxPhases];
};

// A client thread with its own loop; work is posted to it.
class ClientThread {
 public:
  ClientThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~ClientThread() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Reads events until the connection ends, filing each under its phase with
// its latency.
asio::awaitable<void> browse(std::uint16_t port, std::string cookie, Tally& tally, std::atomic<int>& connected) {
  web::testing::HeaderList headers;
  headers.emplace_back("Cookie", "vasmid_session=" + cookie);
  auto ws = co_await WsClient::connect(port, "/api/web", std::move(headers));
  co_await ws->read();  // the snapshot
  ++connected;
  for (;;) {
    std::optional<std::string> frame = co_await ws->read();
    if (!frame) break;
    const std::size_t ph = frame->find("\"ph\": ");
    const std::size_t ts = frame->find("\"ts\": ");
    if (ph == std::string::npos || ts == std::string::npos) continue;
    const int phase = std::atoi(frame->c_str() + ph + 6);
    const double ms = static_cast<double>(now_ns() - std::atoll(frame->c_str() + ts + 6)) / 1e6;
    if (phase < 0 || phase >= kMaxPhases) continue;
    std::lock_guard lock(tally.mutex);
    ++tally.delivered[phase];
    tally.latency_ms[phase].push_back(ms);
  }
}

// A browser that never reads, with a small receive buffer.
asio::awaitable<void> stall(std::uint16_t port, std::string cookie, std::shared_ptr<std::unique_ptr<WsClient>> keep,
                            std::atomic<int>& connected) {
  web::testing::HeaderList headers;
  headers.emplace_back("Cookie", "vasmid_session=" + cookie);
  *keep = co_await WsClient::connect(port, "/api/web", std::move(headers), kTinyBuffer);
  ++connected;
}

// The apps of one phase: `rate` events/s in all, spread over the apps, for
// dur_s seconds. Returns the number of events sent.
asio::awaitable<long> offer(std::vector<std::unique_ptr<WsClient>>& apps, int phase, double rate, double dur_s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string pad(170, 'x');
  const auto start = Clock::now();
  long sent = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= dur_s) break;
    const long due = static_cast<long>(elapsed * rate);
    while (sent < due) {
      WsClient& app = *apps[static_cast<std::size_t>(sent) % apps.size()];
      std::string msg = "{\"type\": \"event\", \"run\": {\"run_id\": 1, \"title\": \"bench\"}, \"event\": {\"ph\": " +
                        std::to_string(phase) + ", \"ts\": " + std::to_string(now_ns()) + ", \"seq\": " +
                        std::to_string(sent) + ", \"text\": \"" + pad + "\"}}";
      co_await app.write(std::move(msg));
      ++sent;
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return sent;
}

template <class T>
T run_on(asio::io_context& ioc, asio::awaitable<T> aw) {
  std::promise<T> result;
  asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(v));
    }
  });
  return result.get_future().get();
}

struct Outcome {
  double rate = 0;
  double frac = 0;
  double p50 = 0, p99 = 0;
  double cpu_us = 0;  // server CPU per delivery
  double del_kps = 0;
};

class Bench {
 public:
  Bench() {
    log().set_level(spdlog::level::warn);  // the access log would bury the figures
    cfg_ = std::make_shared<accounts::ServerConfig>();
    cfg_->path = home_.path() / "config.json";
    cfg_->secret = "bench-secret";
    cfg_->client_token = "bench-token-0123456789abcdef0123";
    // A full session needs a user with a second factor; the browsers skip the login.
    json::Object admin;
    admin.set("pw", "unused");
    cfg_->users.set("admin", std::move(admin));
    accounts::enable_2fa(*cfg_, "admin", "JBSWY3DPEHPK3PXP", {}, -1);
    cookie_ = web::sign_session(*cfg_, "admin", web::Stage::full);
    app_ = web::create_app(server_loop_.get_executor(), cfg_, web::StatePlace::none, home_.path() / "static");
    net::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<net::Server>(server_loop_, app_->router(), options);
    server_->start();
    port_ = server_->port();
    loop_thread_ = std::thread([this] { server_loop_.run(); });
    std::atomic<int> connected = 0;
    for (int i = 0; i < kBrowsers; ++i) {
      ClientThread& t = browser_threads_[i % kBrowserThreads];
      asio::co_spawn(t.ioc(), browse(port_, cookie_, tallies_[i % kBrowserThreads], connected), asio::detached);
    }
    while (connected < kBrowsers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Bench() {
    asio::post(server_loop_, [this] { server_->stop(); });
    loop_thread_.join();
  }

  void connect_apps(int n) {
    apps_ = run_on(app_thread_.ioc(), [](std::uint16_t port, std::string token, int n)
                                           -> asio::awaitable<std::vector<std::unique_ptr<WsClient>>> {
      std::vector<std::unique_ptr<WsClient>> apps;
      for (int i = 0; i < n; ++i) {
        auto app = co_await WsClient::connect(port, "/api/client?token=" + token);
        co_await app->write("{\"type\": \"hello\", \"client\": \"app-" + std::to_string(i) + "\"}");
        apps.push_back(std::move(app));
      }
      co_return apps;
    }(port_, cfg_->client_token, n));
  }
  void close_apps() {
    run_on(app_thread_.ioc(), [](std::vector<std::unique_ptr<WsClient>>& apps) -> asio::awaitable<int> {
      for (auto& app : apps) co_await app->close();
      co_return 0;
    }(apps_));
    apps_.clear();
  }

  void add_stuck_browser() {
    std::atomic<int> connected = 0;
    asio::co_spawn(app_thread_.ioc(), stall(port_, cookie_, stuck_, connected), asio::detached);
    while (connected < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // One rate for dur_s seconds, then a drain of up to 2 s; per_second prints
  // the deliveries and the RSS of each second.
  Outcome phase(double rate, double dur_s, bool per_second = false) {
    const int ph = next_phase_++;
    const double cpu_before = thread_cpu_s(loop_thread_.native_handle());
    std::atomic<long> sent = -1;
    asio::co_spawn(app_thread_.ioc(), offer(apps_, ph, rate, dur_s), [&](std::exception_ptr, long n) { sent = n; });
    long last = 0;
    long rss_max = 0;
    for (int s = 1; sent < 0; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss_max = std::max(rss_max, rss_kib());
      if (per_second) {
        const long d = delivered(ph);
        std::printf("  t=%2d s: %6ld deliveries, RSS %.1f MB\n", s, d - last, rss_kib() / 1024.0);
        last = d;
      }
    }
    const long expected = sent * kBrowsers;
    for (int i = 0; i < 200 && delivered(ph) < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double cpu = thread_cpu_s(loop_thread_.native_handle()) - cpu_before;
    std::vector<double> lat;
    long got = 0;
    for (Tally& t : tallies_) {
      std::lock_guard lock(t.mutex);
      got += t.delivered[ph];
      lat.insert(lat.end(), t.latency_ms[ph].begin(), t.latency_ms[ph].end());
      t.latency_ms[ph].clear();
      t.latency_ms[ph].shrink_to_fit();
    }
    Outcome o;
    o.rate = rate;
    o.frac = expected ? static_cast<double>(got) / static_cast<double>(expected) : 0;
    o.p50 = percentile(lat, 0.50);
    o.p99 = percentile(lat, 0.99);
    o.cpu_us = got ? cpu * 1e6 / static_cast<double>(got) : 0;
    o.del_kps = static_cast<double>(got) / dur_s / 1000.0;
    rss_max_kib_ = rss_max;
    return o;
  }
  long rss_max_kib() const { return rss_max_kib_; }
  // The hub's browser count, read on the server's loop.
  std::size_t browsers() {
    std::promise<std::size_t> count;
    asio::post(server_loop_, [&] { count.set_value(app_->hub().browsers().size()); });
    return count.get_future().get();
  }

 private:
  long delivered(int ph) {
    long n = 0;
    for (Tally& t : tallies_) {
      std::lock_guard lock(t.mutex);
      n += t.delivered[ph];
    }
    return n;
  }

  test_support::TempDir home_;
  std::shared_ptr<accounts::ServerConfig> cfg_;
  std::string cookie_;
  asio::io_context server_loop_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<net::Server> server_;
  std::uint16_t port_ = 0;
  std::thread loop_thread_;
  Tally tallies_[kBrowserThreads];
  ClientThread browser_threads_[kBrowserThreads];
  ClientThread app_thread_;
  std::vector<std::unique_ptr<WsClient>> apps_;
  std::shared_ptr<std::unique_ptr<WsClient>> stuck_ = std::make_shared<std::unique_ptr<WsClient>>();
  int next_phase_ = 0;
  long rss_max_kib_ = 0;
};

void print(const char* what, int apps, const Outcome& o) {
  std::printf("%s apps=%2d rate=%5.0f/s: del_kps %6.1f frac %.3f p50 %6.2f ms p99 %7.2f ms cpu/delivery %.2f us\n", what,
              apps, o.rate, o.del_kps, o.frac, o.p50, o.p99, o.cpu_us);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::vector<double> rates = rates_from_env();
  const double dur_s = env_or("FANOUT_DUR_S", 5);
  const double stuck_s = env_or("FANOUT_STUCK_S", 60);
  Bench bench;
  std::printf("fan-out: %d browsers over 127.0.0.1, ~300-byte events, %.0f s per rate\n", kBrowsers, dur_s);
  double knee_1 = 0;
  for (int apps : {1, 10}) {
    bench.connect_apps(apps);
    double knee = 0;
    for (double rate : rates) {
      const Outcome o = bench.phase(rate, dur_s);
      print("sweep", apps, o);
      if (o.frac >= 0.98 && o.p50 <= 20) knee = std::max(knee, rate);
    }
    std::printf("knee apps=%d: %.0f events/s (%.0f deliveries/s)\n", apps, knee, knee * kBrowsers);
    if (knee > 0) print("half-knee", apps, bench.phase(knee / 2, dur_s));
    if (apps == 1) knee_1 = knee;
    bench.close_apps();
  }

  // One browser that never reads, at half the one-app knee: against the same
  // rate without it, in the same run.
  const double rate = knee_1 > 0 ? knee_1 / 2 : 200;
  bench.connect_apps(1);
  const Outcome base = bench.phase(rate, std::min(stuck_s, 15.0));
  print("no stuck", 1, base);
  const long rss_before = rss_kib();
  bench.add_stuck_browser();
  std::printf("one browser that never reads, %.0f s:\n", stuck_s);
  const Outcome stuck = bench.phase(rate, stuck_s, /*per_second=*/true);
  print("stuck", 1, stuck);
  std::printf("with the stuck browser: others' delivered share %.3f (goal >= 0.98), p99 %.2f ms = %.2fx the run"
              " without it (goal <= 1.5); RSS %.1f MB before, at most %.1f MB during\n",
              stuck.frac, stuck.p99, base.p99 > 0 ? stuck.p99 / base.p99 : 0.0, rss_before / 1024.0,
              bench.rss_max_kib() / 1024.0);
  std::printf("the stuck browser %s\n", bench.browsers() == kBrowsers ? "was closed (1013)" : "is still open");
  bench.close_apps();
  return 0;
}
