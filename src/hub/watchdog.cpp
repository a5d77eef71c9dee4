#include "hub/watchdog.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "loop/log.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

namespace {

// Pause, check, forever; logs and survives ordinary errors.
asio::awaitable<void> watch(Hub& hub) {
  for (;;) {
    // The period is the pause plus the check's own time.
    co_await loop::sleep_for(hub.watchdog_every_s);
    try {
      co_await drop_stale(hub);
    } catch (const std::exception&) {
      if (loop::is_cancellation(std::current_exception())) throw;
      log_failure("watchdog failed", std::current_exception());
    }
  }
}

}  // namespace

void start_watchdog(Hub& hub) {
  // Runs without a wait, so two app connections never start two watchdogs.
  if (hub._watchdog.done()) hub._watchdog = loop::spawn(hub.executor(), watch(hub), "watchdog");
}

asio::awaitable<std::vector<std::string>> drop_stale(Hub& hub, std::optional<double> now) {
  const double t = now && *now != 0.0 ? *now : hub.clock();
  std::vector<std::string> dropped;
  // A copy: the table may change while a close or a broadcast waits, and each
  // record is judged when the walk reaches it.
  for (const ClientPtr& record : hub.records()) {
    ClientState& c = *record;
    const double silence = t - c.last_seen;
    if (!c.online || c.heartbeat == 0.0 || !(silence > std::max(STALE_AFTER, 3 * c.heartbeat))) continue;
    // Both fields change before any wait; the app endpoint then finds that the
    // closed connection is no longer the app's and reports nothing twice.
    const PeerPtr ws = std::exchange(c.ws, nullptr);
    c.online = false;
    dropped.push_back(c.id);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.0f", silence);
    log().info("client {} silent for {} s \u2013 offline", c.id, seconds);
    if (ws) co_await ws->close(4408);
    hub.broadcast_text(client_text(c));
  }
  if (!dropped.empty()) hub.schedule_save();
  co_return dropped;
}

}  // namespace vasmid::hub
