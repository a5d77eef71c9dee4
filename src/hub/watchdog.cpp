// Letting go of apps: the watchdog that takes silent apps offline, and the reset
// that forgets every app.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "hub/files.hpp"
#include "hub/hub.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

void Hub::start_watchdog() {
  // Runs without a wait, so two app connections never start two watchdogs.
  if (_watchdog.done()) _watchdog = loop::spawn(executor_, _watch(), "watchdog");
}

asio::awaitable<void> Hub::_watch() {
  for (;;) {
    // The period is the pause plus the check's own time.
    co_await loop::sleep_for(watchdog_every_s);
    try {
      co_await drop_stale();
    } catch (const std::exception&) {
      if (loop::is_cancellation(std::current_exception())) throw;
      log_failure("watchdog failed", std::current_exception());
    }
  }
}

asio::awaitable<std::vector<std::string>> Hub::drop_stale(std::optional<double> now) {
  const double t = now && *now != 0.0 ? *now : clock();
  std::vector<std::string> dropped;
  // A copy: the table may change while a close or a broadcast waits, and each
  // record is judged when the walk reaches it.
  for (const ClientPtr& record : records()) {
    ClientState& c = *record;
    const double silence = t - c.last_seen;
    if (!c.online || c.heartbeat == 0.0 || !(silence > std::max(STALE_AFTER, 3 * c.heartbeat))) continue;
    // Both fields change before any wait; the app endpoint then finds that the
    // closed connection is no longer the app's and reports nothing twice.
    const ConnectionPtr ws = std::exchange(c.ws, nullptr);
    c.online = false;
    dropped.push_back(c.id);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.0f", silence);
    log().info("client {} silent for {} s \u2013 offline", c.id, seconds);
    if (ws) co_await ws->close(4408);
    broadcast_text(client_text(c));
  }
  if (!dropped.empty()) schedule_save();
  co_return dropped;
}

asio::awaitable<std::int64_t> Hub::reset() {
  const std::vector<ClientPtr> old = records();
  // Emptied before the first wait: an app that connects during the closes gets
  // a record in the new table and keeps its connection.
  clients_.clear();
  if (state_file) {
    remove_file(*state_file);
    // A write handed over before the reset may still be under way: the file is
    // deleted again behind it, so the forgotten apps never come back.
    files_.write(*state_file, "state reset", [file = *state_file] { remove_file(file); });
  }
  broadcast_text(make_text(snapshot_text()));
  for (const ClientPtr& record : old)
    if (const ConnectionPtr ws = record->ws) co_await ws->close(4000);
  log().info("state reset by the web UI \u2013 {} apps resync", old.size());
  co_return static_cast<std::int64_t>(old.size());
}

}  // namespace vasmid::hub
