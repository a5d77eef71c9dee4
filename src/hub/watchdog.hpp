#pragma once
// The watchdog: takes apps that announced a heartbeat and then fell silent
// offline. One task per hub, on the loop thread.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "hub/hub.hpp"

namespace vasmid::hub {

// Starts the watchdog task (Hub::_watchdog) unless one is running; it checks
// every Hub::watchdog_every_s. Never waits.
void start_watchdog(Hub& hub);

// Takes online apps with a heartbeat that were silent too long offline (close
// 4408, "client" message each, one save). `now` 0 or none means the hub's
// clock. Returns their ids in table order.
asio::awaitable<std::vector<std::string>> drop_stale(Hub& hub, std::optional<double> now = std::nullopt);

}  // namespace vasmid::hub
