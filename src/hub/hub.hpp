#pragma once
// The live hub: every app record, the open browser connections, the document
// library, and the delayed writers of state.json and library.json.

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
#include "hub/connection.hpp"
#include "hub/ordered_map.hpp"
#include "json/value.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

// Delays of the two writers: a burst of changes rides on the first request.
inline constexpr double STATE_SAVE_DELAY_S = 2.0;
inline constexpr double LIBRARY_SAVE_DELAY_S = 1.0;

// Lives on the loop thread for the life of the process and is never locked;
// the web layer drives it and reads and writes its fields directly.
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

  // App id -> record, in insertion order. The app endpoint inserts records.
  OrderedMap<std::string, ClientPtr> clients;
  // Every accepted browser connection; the browser endpoint adds and removes.
  std::unordered_set<ConnectionPtr> browsers;
  std::optional<std::filesystem::path> state_file;
  // Document uid -> document (a JSON object as received), in insertion order.
  OrderedMap<std::string, json::Value> library;
  // library.json beside state_file, whatever that is called; none without it.
  std::optional<std::filesystem::path> library_file;
  loop::Task _library_task;
  loop::Task _save_task;
  loop::Task _watchdog;

  // Seams for tests; production keeps these values.
  std::function<double()> clock = loop::wall_now;
  double state_save_delay_s = STATE_SAVE_DELAY_S;
  double library_save_delay_s = LIBRARY_SAVE_DELAY_S;
  double watchdog_every_s = WATCHDOG_EVERY;

  // Starts the watchdog task unless one is running. Never waits.
  void start_watchdog();
  // The watchdog's body: pause, check, forever; logs and survives ordinary errors.
  asio::awaitable<void> _watch();
  // Takes online apps with a heartbeat that were silent too long offline (close
  // 4408, "client" message each, one save). `now` 0 or none means the clock.
  // Returns their ids in table order.
  asio::awaitable<std::vector<std::string>> drop_stale(std::optional<double> now = std::nullopt);

  // Reads both files; called by the constructor.
  void _load();
  // Ask for a delayed write of state.json / library.json; never wait.
  void schedule_save();
  void schedule_library_save();

  // Library messages of an app (the dispatch passes {} / [] for empty members).
  asio::awaitable<void> library_index(ClientPtr client, json::Value items);
  asio::awaitable<void> library_put(ClientPtr client, json::Value docs);

  // Forgets every app, deletes state.json, sends browsers the empty state and
  // closes every old app connection with 4000. Returns the number forgotten.
  asio::awaitable<std::int64_t> reset();

  // Sends one browser message to every browser connection; a failed send removes
  // that connection from the set. The text is written once.
  asio::awaitable<void> broadcast(json::Value msg);
  asio::awaitable<void> broadcast_text(Text text);

  // The state message {"type": "state", "server_version", "clients"}. The
  // clients' views are held as their written text (json::Raw), so dumping the
  // result gives exactly snapshot_text().
  json::Object snapshot() const;
  std::string snapshot_text() const;

  // Applies one app message to the app's record (see the protocol notes in
  // protocol.cpp). Errors leave it and end the app's connection.
  asio::awaitable<void> client_message(ClientPtr client, json::Value msg);
  // Sends msg to the app with that id; false when it is unknown or has no
  // connection. A failed send reaches the caller.
  asio::awaitable<bool> to_client(std::string client_id, json::Value msg);

  // state.json's text for the table as it stands.
  std::string state_text() const;
  // Appends that text to buffer, calling drain after each app so that a writer
  // can pass the text on in pieces (and clear the buffer).
  void write_state(std::string& buffer, const std::function<void(std::string&)>& drain) const;
  // library.json's text for the library as it stands.
  std::string library_text() const;

 private:
  asio::awaitable<void> later_state();
  asio::awaitable<void> later_library();
  std::vector<ClientPtr> records() const;

  asio::any_io_executor executor_;
  mutable std::size_t snapshot_size_hint_ = 0;
};

// {"type": "client", "client": the app's public view}: what browsers get when an
// app's record changed as a whole (hello, run_removed, offline).
Text client_text(const ClientState& c);

// Splits documents into batches whose JSON texts add up to at most
// LIBRARY_CHUNK characters, except that a longer document forms a batch alone.
std::vector<json::Array> chunks(const json::Array& docs);

}  // namespace vasmid::hub
