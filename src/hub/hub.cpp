#include "hub/hub.hpp"

#include <boost/system/system_error.hpp>

#include "hub/log_failure.hpp"
#include "json/json.hpp"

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
  copy.reserve(clients.size());
  for (const auto& [id, record] : clients) copy.push_back(record);
  return copy;
}

Text client_text(const ClientState& c) {
  std::string text = "{\"type\": \"client\", \"client\": ";
  dump_public_to(text, c, View::with_events);
  text += '}';
  return make_text(std::move(text));
}

json::Object Hub::snapshot() const {
  json::Array views;
  views.reserve(clients.size());
  for (const auto& [id, record] : clients) {
    std::string view;
    dump_public_to(view, *record, View::with_events);
    views.emplace_back(json::Raw{std::move(view)});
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
  for (const auto& [id, record] : clients) {
    if (!first) text += ", ";
    first = false;
    dump_public_to(text, *record, View::with_events);
  }
  text += "]}";
  snapshot_size_hint_ = text.size();
  return text;
}

asio::awaitable<void> Hub::broadcast(json::Value msg) { co_await broadcast_text(make_text(json::dump(msg))); }

asio::awaitable<void> Hub::broadcast_text(Text text) {
  // Connections that join during the fan-out miss this message; ones that leave
  // are still sent to, and their failure then removes nothing new.
  const std::vector<ConnectionPtr> targets(browsers.begin(), browsers.end());
  for (const ConnectionPtr& conn : targets) {
    try {
      co_await conn->send_text(text);
    } catch (const std::exception&) {
      if (handling_cancellation()) throw;
      browsers.erase(conn);
    }
  }
}

}  // namespace vasmid::hub
