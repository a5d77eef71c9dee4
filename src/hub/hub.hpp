#pragma once
// The live hub: every app record, the open browser connections, the document
// library, and the delayed writers of state.json and library.json. What app
// messages do to it is in protocol.hpp and library.hpp, the watchdog in
// watchdog.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "hub/client_state.hpp"
#include "hub/ordered_map.hpp"
#include "hub/peer.hpp"
#include "json/value.hpp"
#include "loop/file_writer.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

namespace testing {
struct HubAccess;
}

// Delays of the two writers: a burst of changes rides on the first request.
inline constexpr double STATE_SAVE_DELAY_S = 2.0;
inline constexpr double LIBRARY_SAVE_DELAY_S = 1.0;

// Lives on the loop thread for the life of the process and is never locked.
// It owns the app table, the browser set and every connection's send queue;
// the web endpoints only read frames and hand them over.
//
// JSON text: every json::Value has a JSON form, so the text-form fallback that
// broadcasts, library messages and files allow for never arises; one writer
// (json::dump) serves them and the strict writes of pong and to_client alike.
class Hub {
 public:
  // Reads library.json and then state.json when state_file is set; every loaded
  // app is offline. Starts no task.
  Hub(asio::any_io_executor executor, std::optional<std::filesystem::path> state_file);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // App id -> record, in insertion order.
  const OrderedMap<std::string, ClientPtr>& clients() const { return clients_; }
  // A copy of the records in table order, for a walk that waits between them.
  std::vector<ClientPtr> records() const;
  // The record of that app id, or none.
  ClientPtr client(const std::string& id) const;
  // Every open browser connection.
  const std::unordered_set<PeerPtr>& browsers() const { return browsers_; }

  // The loop the hub's tasks run on.
  const asio::any_io_executor& executor() const { return executor_; }

  // A send queue for an accepted WebSocket; role names it in log lines.
  PeerPtr peer(std::shared_ptr<Transport> transport, std::string role);

  // An app connection's first message named the app id: finds or creates its
  // record, closes an older connection of that app (without a code of its own)
  // and makes conn the current one, online, last seen now.
  asio::awaitable<ClientPtr> attach_app(std::string id, PeerPtr conn);
  // A later frame of the app: refreshes last_seen, then client_message.
  asio::awaitable<void> app_frame(ClientPtr client, json::Value msg);
  // The app connection has ended. When it is still the app's current one the
  // app goes offline, browsers are told and a save is asked for; otherwise
  // (replaced, forgotten by a reset, taken offline) nothing changes.
  void detach_app(const std::string& id, const PeerPtr& conn);

  // Joins the browser set with the snapshot as the first frame queued, in one
  // step: a broadcast that follows can only queue behind it.
  void join_browser(const PeerPtr& conn);
  void leave_browser(const PeerPtr& conn);

  std::optional<std::filesystem::path> state_file;
  // Document uid -> document (a JSON object as received), in insertion order.
  OrderedMap<std::string, json::Value> library;
  // library.json beside state_file, whatever that is called; none without it.
  std::optional<std::filesystem::path> library_file;
  loop::Task _library_task;
  loop::Task _save_task;
  loop::Task _watchdog;  // see watchdog.hpp

  // Seams for tests; production keeps these values.
  std::function<double()> clock = loop::wall_now;
  double state_save_delay_s = STATE_SAVE_DELAY_S;
  double library_save_delay_s = LIBRARY_SAVE_DELAY_S;
  double watchdog_every_s = WATCHDOG_EVERY;
  // Applies to the connections made after a change.
  SendLimits send_limits;

  // Reads both files; called by the constructor.
  void _load();
  // Ask for a delayed write of state.json / library.json; never wait.
  void schedule_save();
  void schedule_library_save();

  // Forgets every app, deletes state.json, sends browsers the empty state and
  // closes every old app connection with 4000. Returns the number forgotten.
  asio::awaitable<std::int64_t> reset();

  // Hands one browser message, written once, to every browser connection; one
  // that is closed or too far behind leaves the set.
  void broadcast_text(const Text& text);

  // The state message {"type": "state", "server_version", "clients"}.
  std::string snapshot_text() const;
  // Kept for tests: the same message as a value, whose dump a test compares
  // with snapshot_text(). The clients' views are held as json::Raw texts.
  json::Object snapshot() const;

  // What a write of state.json needs of the app table, taken on the loop in
  // one step: every app's public fields, without its connection. Events are
  // shared immutable texts, so the copy holds pointers to them.
  std::vector<ClientState> saved_apps() const;
  // state.json's text for the table as it stands.
  std::string state_text() const;
  // library.json's text for the library as it stands.
  std::string library_text() const;

  // Blocks until every write handed to the writer thread has ended; failures
  // are logged when the loop next runs. For tests and tools.
  void wait_for_writes() { files_.wait_idle(); }
  // Seam for tests: runs on the writer thread before each file write (a test
  // makes it wait). Taken when the write is handed over.
  std::function<void(const std::filesystem::path&)> before_write;

 private:
  friend struct testing::HubAccess;  // test fixtures and the benchmark fill the tables directly

  asio::awaitable<void> later_state();
  asio::awaitable<void> later_library();

  OrderedMap<std::string, ClientPtr> clients_;
  std::unordered_set<PeerPtr> browsers_;
  asio::any_io_executor executor_;
  mutable std::size_t snapshot_size_hint_ = 0;
  // Last, so that it is destroyed first: the hub's end waits for the writes
  // handed over.
  loop::FileWriter files_{executor_};
};

// {"type": "client", "client": the app's public view}: what browsers get when an
// app's record changed as a whole (hello, run_removed, offline).
Text client_text(const ClientState& c);

}  // namespace vasmid::hub
