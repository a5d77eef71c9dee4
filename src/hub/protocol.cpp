// Every change a message makes to the record is made before its first wait, so
// a task running during the broadcast sees the record complete; the save request
// comes after the broadcast. Only a heartbeat that is no number is forgiven:
// every other malformed member throws, and the app endpoint ends the connection.

#include "hub/protocol.hpp"

#include <algorithm>
#include <string_view>

#include "hub/library.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::hub {

namespace {

using json::is_empty;

// The member, or nullptr when absent or when msg is no object.
json::Value* member(json::Value& msg, std::string_view key) {
  json::Object* o = msg.if_object();
  return o ? o->find(key) : nullptr;
}

// The member when non-empty, else the given replacement.
json::Value take_or(json::Value& msg, std::string_view key, json::Value replacement) {
  json::Value* v = member(msg, key);
  return is_empty(v) ? std::move(replacement) : std::move(*v);
}

double heartbeat_of(const json::Value* v) {
  if (is_empty(v)) return 0.0;
  double d;
  try {
    d = json::to_number(*v);
  } catch (const json::ConversionError&) {
    return 0.0;  // the one failure an app message is forgiven; OverflowError passes
  }
  // Keeps 0.0 unless greater: negatives, -0.0 and NaN give 0.0, infinity stays.
  return d > 0.0 ? d : 0.0;
}

std::int64_t run_id_or_zero(const json::Value* v) { return is_empty(v) ? 0 : json::to_integer(*v); }

}  // namespace

asio::awaitable<void> client_message(Hub& hub, ClientPtr client, json::Value msg) {
  if (!msg.is_object()) throw ProtocolError("app message is not a JSON object");
  const json::Value* type_value = msg.find("type");
  const std::string* type = type_value ? type_value->if_string() : nullptr;
  const std::string_view t = type ? std::string_view(*type) : std::string_view();
  const bool typed = type != nullptr;

  if (typed && t == "ping") {
    const PeerPtr ws = client->ws;
    if (!ws) co_return;
    std::string text = "{\"type\": \"pong\", \"t\": ";
    const json::Value* stamp = msg.find("t");
    json::dump_to(text, stamp ? *stamp : json::Value());
    text += '}';
    ws->send(make_text(std::move(text)));
    co_return;
  }

  if (typed && t == "library_index") {
    co_await library_index(hub, client, take_or(msg, "items", json::Object{}));
    co_return;
  }

  if (typed && t == "library_put") {
    co_await library_put(hub, client, take_or(msg, "docs", json::Array{}));
    co_return;
  }

  if (typed && t == "hello") {
    ClientState& c = *client;
    if (json::Value* name = member(msg, "client"); !is_empty(name)) c.name = std::move(*name);
    c.heartbeat = heartbeat_of(member(msg, "heartbeat"));
    const json::Value* version = member(msg, "version");
    c.version = is_empty(version) ? std::string() : json::cut_code_points(json::text_form(*version), 20);
    const json::Value* language = member(msg, "language");
    c.language = language && language->is_string() && language->as_string() == "de" ? "de" : "en";
    if (json::Value* usage = member(msg, "usage"); !is_empty(usage)) c.usage = std::move(*usage);
    // Complete before it replaces the old table: a failure leaves the old runs,
    // while the fields above are already set.
    c.runs = runs_from(member(msg, "runs"));
    hub.broadcast_text(client_text(c));
  } else if (typed && t == "event") {
    json::Value snapshot = take_or(msg, "run", json::Object{});
    json::Value event = take_or(msg, "event", json::Object{});
    json::Object* snap = snapshot.if_object();
    if (snap == nullptr) throw ProtocolError("event: run is not an object");
    std::int64_t run_id = 0;
    if (const json::Value* id = snap->find("run_id"); !is_empty(id)) {
      run_id = json::to_integer(*id);
    } else {
      if (!event.is_object()) throw ProtocolError("event: event is not an object");
      run_id = run_id_or_zero(event.find("run_id"));
    }
    if (run_id == 0) co_return;  // names no run: nothing changes, nothing is saved

    ClientState& c = *client;
    json::Object* run = c.runs.find(run_id);
    json::Value* events = run ? run->find("events") : nullptr;
    if (events != nullptr && !events->is_array())
      throw ProtocolError("event: the run's events is not a list");
    // Nothing below can fail: the record changes all at once or not at all.
    std::string event_text = json::dump(event);
    const bool is_new = run == nullptr;
    json::Object created;
    if (is_new) {
      created.append_new("events", json::Array{});
      run = &created;
      events = run->find("events");
    }
    const bool has_events = events != nullptr;
    json::Array appended;
    json::Array& list = has_events ? events->as_array() : appended;
    list.emplace_back(json::Raw(event_text));
    if (list.size() > MAX_EVENTS)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_EVENTS));
    // The merge may add members and move the run's values: `events` and `list`
    // are not touched past this point.
    for (std::size_t i = 0; i < snap->size(); ++i) {
      if (snap->key_at(i) == "events") continue;  // the hub keeps its own list
      run->set(snap->key_at(i), std::move(snap->value_at(i)));
    }
    if (!has_events) run->append_new("events", std::move(appended));
    if (is_new) run = &c.runs.set(run_id, std::move(created));

    std::string text = "{\"type\": \"event\", \"client_id\": ";
    json::dump_string_to(text, c.id);
    text += ", \"run\": ";
    dump_run_without_events_to(text, *run);
    text += ", \"event\": ";
    text += event_text;
    text += '}';
    hub.broadcast_text(make_text(std::move(text)));
  } else if (typed && t == "usage") {
    ClientState& c = *client;
    c.usage = take_or(msg, "usage", json::Object{});
    std::string text = "{\"type\": \"usage\", \"client_id\": ";
    json::dump_string_to(text, c.id);
    text += ", \"usage\": ";
    json::dump_to(text, c.usage);
    text += '}';
    hub.broadcast_text(make_text(std::move(text)));
  } else if (typed && t == "run_removed") {
    client->runs.erase(run_id_or_zero(msg.find("run_id")));
    hub.broadcast_text(client_text(*client));
  }
  // Every message that reaches this point, an unknown type included, asks for a save.
  hub.schedule_save();
}

asio::awaitable<bool> to_client(Hub& hub, std::string client_id, json::Value msg) {
  const ClientPtr record = hub.client(client_id);
  if (!record) co_return false;
  // The online flag is not consulted: the connection decides.
  const PeerPtr ws = record->ws;
  if (!ws) co_return false;
  ws->send(make_text(json::dump(msg)));
  co_return true;
}

}  // namespace vasmid::hub
