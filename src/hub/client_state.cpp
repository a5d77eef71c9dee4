/*
 * Turns app records into JSON text and rebuilds run tables from JSON input. dump_public_to writes
 * a record straight to text, taking its runs from runs_in_view_order and passing each to
 * dump_run_to, where the View decides what happens to "events" and "run_id". public_view builds
 * the same members in the same order as a value, so a change to one must be made in the other. On
 * the way in, runs_from keys the runs and has store_events_as_text turn their events into raw
 * text, which the writers later splice.
 */
#include "hub/client_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::hub {

namespace {

const json::Value& sort_key(const json::Object& run) {
  // Static because the function returns a reference, which must outlive the call.
  static const json::Value zero = 0;
  const json::Value* updated = run.find("updated");
  return json::is_empty(updated) ? zero : *updated;
}

void dump_key_to(std::string& out, std::string_view key) {
  json::dump_string_to(out, key);
  out += ": ";
}

bool run_id_reads_back(const json::Value& run_id, std::int64_t key) {
  try {
    // The same conversion runs_from applies on loading, so true means that a reload files the run
    // under this key again.
    return json::to_integer(run_id) == key;
  } catch (const json::ConversionError&) {
    return false;
  }
}

void dump_run_to(std::string& out, std::int64_t key, const json::Object& run, View view) {
  out += '{';
  bool first = true;
  bool has_run_id = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::string& name = run.key_at(i);
    // Skipped before the separator is written, so a leading "events" member leaves no stray comma.
    if (view == View::without_events && name == "events") continue;
    if (!first) out += ", ";
    first = false;
    dump_key_to(out, name);
    if (view == View::saved && name == "run_id") {
      has_run_id = true;
      if (!run_id_reads_back(run.value_at(i), key)) {
        // The key takes the member's place in the text: a run under key 7 whose run_id is "" is
        // written with "run_id": 7.
        out += std::to_string(key);
        continue;
      }
    }
    json::dump_to(out, run.value_at(i));
  }
  if (view == View::saved && !has_run_id) {
    // A run with no members gets no comma: under key 7 it becomes {"run_id": 7}.
    if (!first) out += ", ";
    dump_key_to(out, "run_id");
    out += std::to_string(key);
  }
  out += '}';
}

}  // namespace

Seconds Seconds::as_given(json::Value number) {
  Seconds s;
  s.value_ = std::move(number);
  return s;
}

Seconds::operator double() const {
  if (value_.is_double()) return value_.as_double();
  // Exact up to 2^53; beyond that it rounds, so 9007199254740993 reads as 9007199254740992.
  if (value_.kind() == json::Kind::integer) return static_cast<double>(value_.as_int());
  // A whole number beyond 64 bits: strtod rounds it, or gives +-Infinity.
  return std::strtod(value_.as_big().text.c_str(), nullptr);
}

std::vector<const Runs::value_type*> runs_in_view_order(const Runs& runs) {
  std::vector<const Runs::value_type*> order;
  order.reserve(runs.size());
  // The result points into the table and copies no run, so it must not outlive the table.
  for (const auto& entry : runs) order.push_back(&entry);
  // compare_sort_keys is a total order over every kind of value, so every run
  // gets a place, whatever its "updated" holds.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // Greater keys go first: "updated" values 5, 9, 5 come out as 9, then the two 5s in table
    // order.
    return json::compare_sort_keys(sort_key(a->second), sort_key(b->second)) > 0;
  });
  return order;
}

void dump_run_without_events_to(std::string& out, const json::Object& run) {
  // The key 0 is a mere filler, as only the saved view reads it.
  dump_run_to(out, 0, run, View::without_events);
}

void dump_public_to(std::string& out, const ClientState& c, View view) {
  out += "{\"id\": ";
  json::dump_string_to(out, c.id);
  out += ", \"name\": ";
  json::dump_to(out, c.name);
  out += c.online ? ", \"online\": true" : ", \"online\": false";
  out += ", \"last_seen\": ";
  json::dump_to(out, c.last_seen.value());
  out += ", \"version\": ";
  json::dump_string_to(out, c.version);
  out += ", \"language\": ";
  json::dump_string_to(out, c.language);
  out += ", \"usage\": ";
  json::dump_to(out, c.usage);
  out += ", \"runs\": [";
  bool first = true;
  for (const auto* entry : runs_in_view_order(c.runs)) {
    if (!first) out += ", ";
    first = false;
    dump_run_to(out, entry->first, entry->second, view);
  }
  out += "]}";
}

json::Object ClientState::public_view(bool with_events) const {
  json::Object view;
  view.append_new("id", id);
  view.append_new("name", name);
  view.append_new("online", online);
  view.append_new("last_seen", last_seen.value());
  view.append_new("version", version);
  view.append_new("language", language);
  view.append_new("usage", usage);
  json::Array list;
  list.reserve(runs.size());
  for (const auto* entry : runs_in_view_order(runs)) {
    if (with_events) {
      list.emplace_back(entry->second);
      continue;
    }
    json::Object run;
    for (std::size_t i = 0; i < entry->second.size(); ++i)
      if (entry->second.key_at(i) != "events") run.append_new(entry->second.key_at(i), entry->second.value_at(i));
    list.emplace_back(std::move(run));
  }
  view.append_new("runs", std::move(list));
  return view;
}

Runs runs_from(json::Value* list) {
  Runs runs;
  if (list == nullptr) return runs;
  // An empty list needs no case here, since the loop below simply makes no rounds. A JSON null is
  // not let through and throws.
  if ((list->is_object() && list->as_object().empty()) || (list->is_string() && list->as_string().empty()))
    return runs;
  json::Array* elements = list->if_array();
  if (elements == nullptr) throw ProtocolError("runs is not a list");
  for (json::Value& element : *elements) {
    json::Object* run = element.if_object();
    if (run == nullptr) throw ProtocolError("a run is not an object");
    const json::Value* run_id = run->find("run_id");
    if (run_id == nullptr) throw ProtocolError("a run has no run_id");
    const std::int64_t key = json::to_integer(*run_id);
    store_events_as_text(*run);
    // The key was taken as an integer beforehand because run_id points into the run moved here. If
    // a later element throws, the earlier ones have already left the list.
    runs.set(key, std::move(*run));
  }
  return runs;
}

void store_events_as_text(json::Object& run) {
  json::Value* events = run.find("events");
  if (events == nullptr || !events->is_array()) return;
  for (json::Value& e : events->as_array())
    if (!e.is_raw()) e = json::Raw(json::dump(e));
}

}  // namespace vasmid::hub
