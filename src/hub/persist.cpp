// Saving and loading the live state: the delayed writers and the reading of
// state.json and library.json at construction.

#include "hub/persist.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "hub/files.hpp"
#include "hub/hub.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"

namespace vasmid::hub {

namespace {

[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error(what); }

OrderedMap<std::string, json::Value> read_library(const std::string& text) {
  json::Value doc = json::parse(text);
  json::Array* elements = doc.if_array();
  if (elements == nullptr) malformed("library file: top level is not an array");
  OrderedMap<std::string, json::Value> table;
  for (json::Value& element : *elements) {
    if (!element.is_object()) malformed("library file: element is not an object");
    const json::Value* uid = element.find("uid");
    if (json::is_empty(uid)) continue;
    // The table is keyed by text: a uid of another kind (a hand edit) keeps
    // its document under its text form rather than losing it.
    std::string key = json::text_form(*uid);
    table.set(key, std::move(element));
  }
  return table;
}

// The saved number as it was written, a whole one staying whole. A value of
// another kind (a hand edit) reads as "never", like a missing one, rather than
// failing the file and losing every app; true and false count as 1 and 0.
Seconds read_last_seen(const json::Value* v) {
  if (v != nullptr && v->is_number()) return Seconds::as_given(*v);
  if (v != nullptr && v->is_bool()) return Seconds::as_given(v->as_bool() ? 1 : 0);
  return Seconds::as_given(0);
}

// The events of every run come out of the reader as their stored text: no
// value tree is built for them and nothing is written twice. The text read so
// far goes back to the system as the reading moves on.
OrderedMap<std::string, ClientPtr> read_state(FileText& file) {
  // The apps are read side by side: the loop does not run yet.
  const json::RawElements events{{"clients", "runs", "events"},
                                 [&](std::size_t offset) { file.release_before(offset); },
                                 std::clamp(std::thread::hardware_concurrency(), 1U, 8U)};
  json::Value doc = json::parse_with_raw_elements(file.text(), events);
  json::Object* top = doc.if_object();
  if (top == nullptr) malformed("state file: top level is not an object");
  OrderedMap<std::string, ClientPtr> table;
  json::Value* list = top->find("clients");
  if (list == nullptr) return table;
  json::Array* elements = list->if_array();
  if (elements == nullptr) malformed("state file: clients is not an array");
  for (json::Value& element : *elements) {
    json::Object* c = element.if_object();
    if (c == nullptr) malformed("state file: client is not an object");
    const json::Value* id = c->find("id");
    json::Value* name = c->find("name");
    if (id == nullptr || name == nullptr) malformed("state file: client without id or name");
    // Everything but id, name, last_seen and runs starts at its default: a
    // restored app is offline until it connects and says hello again. An id
    // that is no text (a hand edit) keeps the app under its text form, as the
    // app endpoint does with such an id.
    auto record = std::make_shared<ClientState>(ClientState{
        .id = json::text_form(*id),
        .name = std::move(*name),
        .last_seen = read_last_seen(c->find("last_seen")),
        .runs = runs_from(c->find("runs")),
    });
    std::string key = record->id;
    table.set(key, std::move(record));
  }
  return table;
}

}  // namespace

void Hub::_load() {
  // The existence tests stay outside the guards: a failing test ends the
  // construction instead of passing for a missing file.
  if (library_file && std::filesystem::exists(*library_file)) {
    try {
      library = read_library(read_file(*library_file));
    } catch (const std::exception&) {
      log_failure("library file unreadable \u2013 starting empty", std::current_exception());
    }
  }
  if (!state_file || !std::filesystem::exists(*state_file)) return;
  try {
    FileText file(*state_file);
    clients_ = read_state(file);
  } catch (const std::exception&) {
    log_failure("state file unreadable \u2013 starting empty", std::current_exception());
  }
  // The reading's passing memory goes back to the system; a long-lived server
  // would otherwise keep it.
  ::malloc_trim(0);
}

std::vector<ClientState> Hub::saved_apps() const {
  std::vector<ClientState> apps;
  apps.reserve(clients_.size());
  for (const auto& [id, record] : clients_) {
    const ClientState& c = *record;
    // The connection stays behind: it belongs to the loop.
    apps.push_back(ClientState{.id = c.id,
                               .name = c.name,
                               .online = c.online,
                               .last_seen = c.last_seen,
                               .runs = c.runs,
                               .version = c.version,
                               .language = c.language,
                               .usage = c.usage});
  }
  return apps;
}

void write_state(std::string& buffer, const std::vector<ClientState>& apps,
                 const std::function<void(std::string&)>& drain) {
  buffer += "{\"clients\": [";
  bool first = true;
  for (const ClientState& app : apps) {
    if (!first) buffer += ", ";
    first = false;
    dump_public_to(buffer, app, View::saved);
    drain(buffer);
  }
  buffer += "]}";
}

std::string Hub::state_text() const {
  std::string text;
  write_state(text, saved_apps(), [](std::string&) {});
  return text;
}

std::string Hub::library_text() const {
  std::string text = "[";
  bool first = true;
  for (const auto& [uid, doc] : library) {
    if (!first) text += ", ";
    first = false;
    json::dump_to(text, doc);
  }
  text += ']';
  return text;
}

void Hub::schedule_save() {
  if (!state_file) return;
  // A pending write will show this change too; a failed one counts as finished.
  if (!_save_task.done()) return;
  _save_task = loop::spawn(executor_, later_state(), "state write");
}

void Hub::schedule_library_save() {
  if (!library_file) return;
  if (!_library_task.done()) return;
  _library_task = loop::spawn(executor_, later_library(), "library write");
}

asio::awaitable<void> Hub::later_state() {
  co_await loop::sleep_for(state_save_delay_s);
  // The snapshot fixes the moment the file shows, in one step on the loop; the
  // writer thread builds the text, writes and renames it. The task ends here,
  // so a request from now on starts a new delay and reaches a later write.
  auto apps = std::make_shared<const std::vector<ClientState>>(saved_apps());
  files_.write(*state_file, "state write", [file = *state_file, apps, pause = before_write] {
    if (pause) pause(file);
    // The text goes out in pieces of about 1 MiB, so a state of hundreds of MB
    // needs no second copy of itself in memory.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    FileReplacement out(file);
    std::string buffer;
    buffer.reserve(2 * kPiece);
    write_state(buffer, *apps, [&](std::string& text) {
      if (text.size() < kPiece) return;
      out.write(text);
      text.clear();
    });
    out.write(buffer);
    out.commit();
  });
}

asio::awaitable<void> Hub::later_library() {
  co_await loop::sleep_for(library_save_delay_s);
  auto text = std::make_shared<const std::string>(library_text());
  files_.write(*library_file, "library write", [file = *library_file, text, pause = before_write] {
    if (pause) pause(file);
    replace_file(file, *text);
  });
}

}  // namespace vasmid::hub
