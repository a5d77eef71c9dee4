// The hub at its intended size: 100 apps x 10 runs x 600 events (~250 MB of
// state.json). Prints the time to write state.json, to build the snapshot text,
// to load state.json, the memory held per byte of event text, and the rate of
// event messages fanned out to 100 browsers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_transport.hpp"
#include "hub/files.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vasmid;

namespace vasmid::hub::testing {
// The hub's table, filled directly as the test fixtures do.
struct HubAccess {
  static OrderedMap<std::string, ClientPtr>& clients(Hub& hub) { return hub.clients_; }
};
}  // namespace vasmid::hub::testing
using hub::testing::HubAccess;

namespace {

constexpr int kApps = 100;
constexpr int kRuns = 10;
constexpr int kEvents = 600;
constexpr int kBrowsers = 100;
constexpr int kFanOutMessages = 20000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

json::Value event_message(int run, int i) {
  // About 400 bytes of event text, like a tool call with its output.
  std::string text = "{\"type\": \"event\", \"run\": {\"run_id\": " + std::to_string(run) +
                     ", \"title\": \"Refactor the parser\", \"status\": \"running\", \"updated\": " +
                     std::to_string(1766312345 + i) + "}, \"event\": {\"kind\": \"tool\", \"ts\": " +
                     std::to_string(1766312345.25 + i) + ", \"seq\": " + std::to_string(i) +
                     ", \"name\": \"shell\", \"text\": \"" + std::string(300, 'x') + " \\u00e9\"}}";
  return json::parse(text);
}

template <class F>
void run_on(asio::io_context& io, F body) {
  asio::co_spawn(io, body(), asio::detached);
  io.restart();
  io.run();
}

}  // namespace

int main() {
  asio::io_context io;
  const fs::path dir = fs::temp_directory_path() / "vasmid-bench";
  fs::create_directories(dir);
  const fs::path state_file = dir / "state.json";
  fs::remove(state_file);

  const long rss_before = rss_kib();
  hub::Hub hub(io.get_executor(), std::nullopt);
  std::size_t event_bytes = 0;
  auto start = Clock::now();
  run_on(io, [&]() -> asio::awaitable<void> {
    for (int a = 0; a < kApps; ++a) {
      auto c = std::make_shared<hub::ClientState>(hub::ClientState{.id = "app-" + std::to_string(a), .name = "App"});
      HubAccess::clients(hub).set(c->id, c);
      for (int r = 1; r <= kRuns; ++r)
        for (int i = 0; i < kEvents; ++i) {
          json::Value msg = event_message(r, i);
          event_bytes += json::dump(*msg.find("event")).size();
          co_await hub.client_message(c, std::move(msg));
        }
    }
  });
  const double ingest_ms = ms_since(start);
  const long rss_state = rss_kib() - rss_before;
  std::printf("state: %d apps x %d runs x %d events, %.1f MB of event text (ingest %.0f ms)\n", kApps, kRuns,
              kEvents, event_bytes / 1e6, ingest_ms);
  std::printf("memory held: %.1f MB, %.2f bytes per byte of event text\n", rss_state / 1024.0,
              rss_state * 1024.0 / static_cast<double>(event_bytes));

  // The delayed writer itself, with its delay cut to nothing.
  hub::Hub writer(io.get_executor(), state_file);
  writer.state_save_delay_s = 0;
  HubAccess::clients(writer) = hub.clients();
  start = Clock::now();
  writer.schedule_save();
  io.restart();
  io.run();
  const double write_ms = ms_since(start);
  start = Clock::now();
  const std::size_t state_size = writer.state_text().size();
  const double build_ms = ms_since(start);
  std::printf("state.json: %.1f MB, build+write+fsync+rename %.1f ms (text alone, in one string: %.1f ms)\n",
              state_size / 1e6, write_ms, build_ms);
  {
    std::string piece;
    start = Clock::now();
    writer.write_state(piece, [](std::string& text) { text.clear(); });
    std::printf("state.json text generated in pieces, written nowhere: %.1f ms\n", ms_since(start));
  }
  HubAccess::clients(writer).clear();

  for (const char* when : {"first", "second"}) {
    start = Clock::now();
    const std::size_t snapshot_size = hub.snapshot_text().size();
    std::printf("snapshot text (%s): %.1f MB in %.1f ms\n", when, snapshot_size / 1e6, ms_since(start));
  }

  start = Clock::now();
  {
    hub::Hub loaded(io.get_executor(), state_file);
    std::printf("load state.json: %zu apps in %.0f ms\n", loaded.clients().size(), ms_since(start));
  }

  std::vector<std::shared_ptr<fakes::FakeTransport>> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(fakes::FakeTransport::make());
    browsers.back()->record = false;
    hub.join_browser(hub.connection(browsers.back(), "browser"));
  }
  std::vector<json::Value> messages;
  messages.reserve(kFanOutMessages);
  for (int i = 0; i < kFanOutMessages; ++i) messages.push_back(event_message(i % kRuns + 1, kEvents + i));
  start = Clock::now();
  run_on(io, [&]() -> asio::awaitable<void> {
    auto c = hub.client("app-0");
    for (json::Value& msg : messages) co_await hub.client_message(c, std::move(msg));
  });
  const double fan_ms = ms_since(start);
  std::printf("client_message: %d event messages to %d browsers in %.0f ms, %.0f messages/s (%zu frames)\n",
              kFanOutMessages, kBrowsers, fan_ms, kFanOutMessages / (fan_ms / 1000.0),
              (browsers[0]->frames_sent - 1) * browsers.size());
  if (!std::getenv("VASMID_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
