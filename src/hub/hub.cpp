#include "hub/hub.hpp"

#include <boost/system/system_error.hpp>

#include "hub/files.hpp"
#include "hub/protocol.hpp"
#include "hub/version.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"

namespace vasmid::hub {

Hub::Hub(asio::any_io_executor executor, std::optional<std::filesystem::path> state_file_arg)
    : state_file(std::move(state_file_arg)), executor_(std::move(executor)) {
  if (state_file) library_file = state_file->parent_path() / "library.json";
  _load();
}

Hub::~Hub() {
  // A task still pending would resume into a destroyed hub.
  _library_task.cancel();
  _save_task.cancel();
  _watchdog.cancel();
}

std::vector<ClientPtr> Hub::records() const {
  std::vector<ClientPtr> copy;
  copy.reserve(clients_.size());
  for (const auto& [id, record] : clients_) copy.push_back(record);
  return copy;
}

ClientPtr Hub::client(const std::string& id) const {
  const ClientPtr* found = clients_.find(id);
  return found ? *found : nullptr;
}

PeerPtr Hub::peer(std::shared_ptr<Transport> transport, std::string role) {
  return std::make_shared<Peer>(executor_, std::move(transport), std::move(role), send_limits);
}

asio::awaitable<ClientPtr> Hub::attach_app(std::string id, PeerPtr conn) {
  ClientPtr record = client(id);
  if (!record) record = std::make_shared<ClientState>(ClientState{.id = id, .name = json::Value(id)});
  // While this waits, the older connection's own end may mark the app offline;
  // the steps below make it current and online again.
  if (const PeerPtr older = record->ws) co_await older->close(std::nullopt);
  const double now = clock();
  record->ws = std::move(conn);
  record->online = true;
  record->last_seen = now;
  // A record the table holds already keeps its place.
  clients_.set(id, record);
  co_return record;
}

asio::awaitable<void> Hub::app_frame(ClientPtr client, json::Value msg) {
  client->last_seen = clock();
  co_await client_message(*this, std::move(client), std::move(msg));
}

void Hub::detach_app(const std::string& id, const PeerPtr& conn) {
  conn->end();
  // The record the table holds now, not the one the connection started with.
  const ClientPtr current = client(id);
  if (!current || current->ws != conn) return;
  current->ws = nullptr;
  current->online = false;
  broadcast_text(client_text(*current));
  schedule_save();
}

void Hub::join_browser(const PeerPtr& conn) {
  browsers_.insert(conn);
  conn->send(make_text(snapshot_text()));
}

void Hub::leave_browser(const PeerPtr& conn) {
  conn->end();
  // No failure when a broadcast has taken it out already.
  browsers_.erase(conn);
}

Text client_text(const ClientState& c) {
  std::string text = "{\"type\": \"client\", \"client\": ";
  dump_public_to(text, c, View::with_events);
  text += '}';
  return make_text(std::move(text));
}

json::Object Hub::snapshot() const {
  json::Array views;
  views.reserve(clients_.size());
  for (const auto& [id, record] : clients_) {
    std::string view;
    dump_public_to(view, *record, View::with_events);
    views.emplace_back(json::Raw(view));
  }
  json::Object msg;
  msg.append_new("type", "state");
  msg.append_new("server_version", std::string(SERVER_VERSION));
  msg.append_new("clients", std::move(views));
  return msg;
}

std::string Hub::snapshot_text() const {
  std::string text;
  // Built whole each time; the last one's size spares the regrowth.
  text.reserve(snapshot_size_hint_ + snapshot_size_hint_ / 8 + 64);
  text += "{\"type\": \"state\", \"server_version\": ";
  json::dump_string_to(text, SERVER_VERSION);
  text += ", \"clients\": [";
  bool first = true;
  for (const auto& [id, record] : clients_) {
    if (!first) text += ", ";
    first = false;
    dump_public_to(text, *record, View::with_events);
  }
  text += "]}";
  snapshot_size_hint_ = text.size();
  return text;
}


void Hub::broadcast_text(const Text& text) {
  for (auto it = browsers_.begin(); it != browsers_.end();) {
    try {
      (*it)->send(text);
      ++it;
    } catch (const ConnectionClosed&) {
      it = browsers_.erase(it);
    }
  }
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
    if (const PeerPtr ws = record->ws) co_await ws->close(4000);
  log().info("state reset by the web UI \u2013 {} apps resync", old.size());
  co_return static_cast<std::int64_t>(old.size());
}

}  // namespace vasmid::hub
