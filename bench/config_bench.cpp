// What following config.json costs a request: the stat that tells an
// unchanged file (made before every configuration read), beside the session
// check that the same request makes anyway; then a reload of a changed file
// and one uncontended take of the lock.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "accounts/config.hpp"
#include "accounts/two_factor.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using namespace vasmid;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUsers = 20;
constexpr int kChecks = 1'000'000;
constexpr int kSessions = 200'000;
constexpr int kReloads = 2'000;
constexpr int kLocks = 20'000;

template <class F>
double ns_per_call(int n, F body) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vasmid-config-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "config.json";

  accounts::ServerConfig cfg = accounts::ServerConfig::load(file);
  for (int u = 0; u < kUsers; ++u) {
    json::Object entry;
    entry.set("pw", "pbkdf2$240000$c2FsdHNhbHRzYWx0c2FsdA==$a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=");
    cfg.users.set("user" + std::to_string(u), std::move(entry));
    enable_2fa(cfg, "user" + std::to_string(u), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP",
                 std::vector<std::string>(10, std::string(64, 'a')), 1000);
  }
  const std::string token = web::sign_session(cfg, "user7", web::Stage::full);

  int unchanged = 0;
  const double check_ns = ns_per_call(kChecks, [&](int) {
    unchanged += cfg.reload_if_changed() == accounts::Reload::unchanged;
  });
  int accepted = 0;
  const double session_ns =
      ns_per_call(kSessions, [&](int) { accepted += web::read_session(cfg, token).has_value(); });

  // Another writer's change each time (a stored step), then the reload that
  // takes it; only the reload is timed.
  accounts::ServerConfig other = accounts::ServerConfig::load(file);
  int taken = 0;
  Clock::duration reloading{};
  for (int i = 0; i < kReloads; ++i) {
    other.users.find("user0")->as_object().set("last_step", json::Value(2000 + i));
    other.save();
    const auto start = Clock::now();
    taken += cfg.reload_if_changed() == accounts::Reload::taken;
    reloading += Clock::now() - start;
  }
  const double reload_us = std::chrono::duration<double, std::micro>(reloading).count() / kReloads;

  const double lock_ns = ns_per_call(kLocks, [&](int) { accounts::ConfigLock::try_acquire(file)->release(); });

  std::printf("config.json of %d users, %zu bytes\n", kUsers, static_cast<std::size_t>(fs::file_size(file)));
  std::printf("check of an unchanged file (one stat): %.0f ns per request (%d of %d unchanged)\n", check_ns, unchanged,
              kChecks);
  std::printf("session check of the same request (HMAC, decode): %.0f ns (%d of %d accepted); stat / session = %.2f\n",
              session_ns, accepted, kSessions, check_ns / session_ns);
  std::printf("reload of a changed file: %.0f us (%d of %d taken)\n", reload_us, taken, kReloads);
  std::printf("lock taken and released, uncontended: %.1f us\n", lock_ns / 1000);
  fs::remove_all(dir);
  return 0;
}
