// The hub at its intended size: 100 apps x 10 runs x 600 events (~250 MB of
// state.json). The first process builds the state through app messages and
// measures the memory per byte of event text, the snapshot text, the fan-out
// of event messages to 100 browsers and a write of state.json done the old way,
// on the loop. A second process, started on the written file, measures what a
// restarted server sees: the load, the memory after it and at its peak, the
// loop's longest stall per save under a 1 ms ping probe, the writer thread's
// throughput against dd+fsync of the same size, and the peak during a write.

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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/files.hpp"
#include "hub/hub.hpp"
#include "hub/persist.hpp"
#include "hub/protocol.hpp"
#include "json/json.hpp"
#include "support/fake_transport.hpp"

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
constexpr int kSaves = 5;

using Clock = std::chrono::steady_clock;

// The steady clock never goes backwards, so a change of the system time cannot distort a
// measurement.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmRSS or VmHWM (the peak) of this process, in bytes.
double status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024.0;
  return 0;
}

// Starts a new peak: VmHWM drops to the present RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

json::Value event_message(int run, int i) {
  // About 400 bytes of event text, like a tool call with its output.
  std::string text = "{\"type\": \"event\", \"run\": {\"run_id\": " + std::to_string(run) +
                     ", \"title\": \"Refactor the parser\", \"status\": \"running\", \"updated\": " +
                     std::to_string(1766312345 + i) + "}, \"event\": {\"kind\": \"tool\", \"ts\": " +
                     std::to_string(1766312345.25 + i) + ", \"seq\": " + std::to_string(i) +
                     ", \"name\": \"shell\", \"text\": \"" + std::string(300, 'x') + " \\u00e9\"}}";
  return json::parse(text);
}

// Runs one coroutine to its end. A coroutine lambda reaches its captures through the closure
// object, so body must stay alive until io.run() returns; as a parameter of this function it does.
// restart() is needed because a context that ran out of work stays stopped.
template <class F>
void run_on(asio::io_context& io, F body) {
  asio::co_spawn(io, body(), asio::detached);
  io.restart();
  io.run();
}

// The process started on the written file: load, memory, saves.
int restarted(const fs::path& state_file) {
  const double file_bytes = static_cast<double>(fs::file_size(state_file));
  asio::io_context io;
  reset_peak();
  auto start = Clock::now();
  hub::Hub hub(io.get_executor(), state_file);
  const double load_ms = ms_since(start);
  std::printf("load state.json (%.1f MB): %zu apps in %.0f ms (goal <= 500 ms)\n", file_bytes / 1e6,
              hub.clients().size(), load_ms);
  std::printf("RSS per byte of state.json: %.2f after load (goal <= 1.5), %.2f at the peak of the load (goal <= 2.0)\n",
              status_bytes("VmRSS") / file_bytes, status_bytes("VmHWM") / file_bytes);

  double snapshot_ms = 1e9;
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    const std::vector<hub::ClientState> apps = hub.saved_apps();
    snapshot_ms = std::min(snapshot_ms, ms_since(start));
  }

  // Each save under a probe that asks the loop for a turn every millisecond;
  // the longest wait for a turn is the loop's stall.
  hub.state_save_delay_s = 0;
  std::vector<double> stalls, writes;
  reset_peak();
  for (int s = 0; s < kSaves; ++s) {
    double stall_ms = 0;
    std::atomic<bool> written = false;
    std::thread waiter;
    Clock::time_point handed_over;
    run_on(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io);
      hub.schedule_save();
      bool waiting = false;
      while (!written) {
        const auto asked = Clock::now();
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        stall_ms = std::max(stall_ms, ms_since(asked) - 1.0);
        if (!waiting && hub._save_task.done()) {
          waiting = true;
          handed_over = Clock::now();
          waiter = std::thread([&] {
            hub.wait_for_writes();
            written = true;
          });
        }
      }
    });
    waiter.join();
    writes.push_back(ms_since(handed_over));
    stalls.push_back(stall_ms);
  }
  const double write_peak = status_bytes("VmHWM") / file_bytes;
  std::sort(stalls.begin(), stalls.end());
  std::sort(writes.begin(), writes.end());
  const double writer_mb_s = file_bytes / 1e6 / (writes[writes.size() / 2] / 1000.0);
  std::printf("snapshot taken on the loop: %.1f ms\n", snapshot_ms);
  std::printf("loop stall per save under a 1 ms probe, %d saves: longest %.1f ms, median %.1f ms "
              "(goal <= 70 ms and <= 2x snapshot: %.1fx)\n",
              kSaves, stalls.back(), stalls[stalls.size() / 2], stalls.back() / snapshot_ms);
  std::printf("RSS per byte of state.json at the peak of %d writes: %.2f (goal <= 2.0)\n", kSaves, write_peak);

  // dd+fsync of the same size into the same folder, in the same run.
  const fs::path dd_file = state_file.parent_path() / "dd.bin";
  const std::string dd = "dd if=/dev/zero of=" + dd_file.string() + " bs=1M count=" +
                         std::to_string(static_cast<long>(file_bytes / (1 << 20)) + 1) +
                         " conv=fsync status=none";
  start = Clock::now();
  const int dd_status = std::system(dd.c_str());
  const double dd_ms = ms_since(start);
  fs::remove(dd_file);
  const double dd_mb_s = file_bytes / 1e6 / (dd_ms / 1000.0);
  std::printf("writer thread: text+write+fsync+rename+folder fsync, median %.0f ms = %.0f MB/s; "
              "dd+fsync of the same size %.0f ms = %.0f MB/s%s; writer/dd %.2f\n",
              writes[writes.size() / 2], writer_mb_s, dd_ms, dd_mb_s, dd_status == 0 ? "" : " (dd failed)",
              writer_mb_s / dd_mb_s);
  return 0;
}

// The state built through app messages, and written to state_file.
void build_and_write(const fs::path& state_file) {
  asio::io_context io;
  const double rss_before = status_bytes("VmRSS");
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
          co_await client_message(hub, c, std::move(msg));
        }
    }
  });
  const double ingest_ms = ms_since(start);
  const double rss_state = status_bytes("VmRSS") - rss_before;
  std::printf("state: %d apps x %d runs x %d events, %.1f MB of event text (ingest %.0f ms)\n", kApps, kRuns,
              kEvents, event_bytes / 1e6, ingest_ms);
  std::printf("memory held: %.1f MB, %.2f bytes per byte of event text\n", rss_state / 1e6,
              rss_state / static_cast<double>(event_bytes));

  // The former way, for comparison in the same run: the whole text built,
  // written and flushed on the loop, which waits all that time.
  start = Clock::now();
  {
    hub::FileReplacement out(state_file);
    std::string buffer;
    hub::write_state(buffer, hub.saved_apps(), [&](std::string& text) {
      if (text.size() < (std::size_t{1} << 20)) return;
      out.write(text);
      text.clear();
    });
    out.write(buffer);
    out.commit();
  }
  std::printf("state.json: %.1f MB; snapshot, text, write and fsync all on the loop (the former save): %.0f ms\n",
              static_cast<double>(fs::file_size(state_file)) / 1e6, ms_since(start));

  for (const char* when : {"first", "second"}) {
    start = Clock::now();
    const std::size_t snapshot_size = hub.snapshot_text().size();
    std::printf("snapshot text (%s): %.1f MB in %.1f ms\n", when, snapshot_size / 1e6, ms_since(start));
  }

  // The fan-out on a hub of one app with full runs: each browser that joins
  // the big one would be handed a snapshot of hundreds of MB first.
  hub::Hub fan(io.get_executor(), std::nullopt);
  HubAccess::clients(fan).set("app-0", hub.client("app-0"));
  std::vector<std::shared_ptr<fakes::FakeTransport>> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(fakes::FakeTransport::make());
    browsers.back()->record = false;
    fan.join_browser(fan.peer(browsers.back(), "browser"));
  }
  std::vector<json::Value> messages;
  messages.reserve(kFanOutMessages);
  for (int i = 0; i < kFanOutMessages; ++i) messages.push_back(event_message(i % kRuns + 1, kEvents + i));
  start = Clock::now();
  run_on(io, [&]() -> asio::awaitable<void> {
    auto c = fan.client("app-0");
    for (json::Value& msg : messages) co_await client_message(fan, c, std::move(msg));
  });
  const double fan_ms = ms_since(start);
  std::printf("client_message: %d event messages to %d browsers in %.0f ms, %.0f messages/s (%zu frames)\n",
              kFanOutMessages, kBrowsers, fan_ms, kFanOutMessages / (fan_ms / 1000.0),
              (browsers[0]->frames_sent - 1) * browsers.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--restarted") return restarted(argv[2]);
  const fs::path dir = fs::temp_directory_path() / "vasmid-bench";
  fs::create_directories(dir);
  const fs::path state_file = dir / "state.json";
  fs::remove(state_file);
  build_and_write(state_file);

  // A restarted server, in a process of its own so that its memory is its own.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status = std::system(("'" + self + "' --restarted '" + state_file.string() + "'").c_str());
  if (!std::getenv("VASMID_BENCH_KEEP")) fs::remove_all(dir);
  return status == 0 ? 0 : 1;
}
