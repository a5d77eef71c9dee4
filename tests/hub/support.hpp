#pragma once
// Test scaffolding for the hub: a real io_context run in short bounded steps, a
// temporary folder, a captured log, and small helpers for records and frames.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "hub/hub.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"
#include "support/fake_transport.hpp"
#include "support/temp_env.hpp"

namespace vasmid::hub::testing {

namespace asio = boost::asio;
using fakes::FakeTransport;
using fakes::FakePtr;

// Runs one coroutine on io to completion (at most 5 s) and returns its result;
// rethrows what it threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  if (!done) throw std::runtime_error("coroutine did not finish in time");
  io.poll();  // the send queues' writers started meanwhile
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> aw) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<int> {
    co_await std::move(inner);
    co_return 0;
  };
  run(io, wrapped(std::move(aw)));
}

// Lets io run for the given time (timers included).
inline void run_for(asio::io_context& io, double seconds) {
  io.restart();
  io.poll();
  io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

using test_support::TempDir;

// Collects the hub's log lines as "level message" while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    sink_->set_pattern("%l %v");
    log().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = log().sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

// The hub's tables, for fixtures.
struct HubAccess {
  static OrderedMap<std::string, ClientPtr>& clients(Hub& hub) { return hub.clients_; }
};

inline ClientPtr make_client(const std::string& id) {
  return std::make_shared<ClientState>(ClientState{.id = id, .name = id});
}

// Adds an app to the hub's table, online with a send queue over the fake when
// one is given, offline otherwise.
inline ClientPtr connect_app(Hub& hub, const std::string& id, FakePtr ws = nullptr) {
  ClientPtr c = make_client(id);
  if (ws) c->ws = hub.peer(ws, "app");
  c->online = ws != nullptr;
  HubAccess::clients(hub).set(id, c);
  return c;
}

// A browser joined over the fake; its first frame is the snapshot.
inline PeerPtr join_browser(Hub& hub, FakePtr fake) {
  PeerPtr conn = hub.peer(std::move(fake), "browser");
  hub.join_browser(conn);
  return conn;
}

inline json::Value parse(const std::string& text) { return json::parse(text); }

}  // namespace vasmid::hub::testing
