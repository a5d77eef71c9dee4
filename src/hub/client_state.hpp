#pragma once
// The hub's record of one app, its public view, and the hub's module constants.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hub/ordered_map.hpp"
#include "hub/peer.hpp"
#include "json/value.hpp"

namespace vasmid::hub {

// Greatest number of events kept per run; the oldest go first.
inline constexpr std::size_t MAX_EVENTS = 600;
// Least silence (s) after which the watchdog takes an app with a heartbeat offline.
inline constexpr double STALE_AFTER = 45.0;
// Pause (s) before each watchdog pass.
inline constexpr double WATCHDOG_EVERY = 5.0;
// Greatest sum of document text lengths in one library_docs message, unless one
// document alone is longer.
inline constexpr std::size_t LIBRARY_CHUNK = 6291456;

// Input that cannot be applied: an app message with a malformed member, or a
// saved record that cannot be restored. It leaves client_message, and the app
// endpoint ends the app's connection.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Run id -> run object, in the order in which the ids entered the table. A run's
// "events" elements are held as json::Raw (their system-form text, written once
// when the event arrived); the writers splice them verbatim.
using Runs = OrderedMap<std::int64_t, json::Object>;

// Wall-clock seconds as a record holds them: the clock's double, or the number
// a saved record gave, kept as it was written (a whole number stays whole) so
// that the public view and state.json show it unchanged. Reads as a double.
class Seconds {
 public:
  Seconds(double seconds = 0.0) : value_(seconds) {}
  // number: an integer, big integer or double value.
  static Seconds as_given(json::Value number);
  operator double() const;
  const json::Value& value() const { return value_; }

 private:
  json::Value value_;
};

// One app as the hub knows it. Made by naming its fields (only id and name have
// no default) and held by std::shared_ptr: the app table and the app endpoint
// share the same record, and records are compared by identity only.
struct ClientState {
  std::string id;
  json::Value name;
  bool online = false;
  Seconds last_seen;  // wall-clock seconds of the latest frame; 0 = never
  Runs runs;
  PeerPtr ws;  // the connection messages to the app are sent on, or none
  std::string version;
  std::string language = "en";
  json::Value usage = json::Object{};
  double heartbeat = 0.0;  // announced period (s), never negative; 0.0 = none
  bool library = false;    // has sent a library index since this record was made

  // The public view as a JSON value, members id, name, online, last_seen,
  // version, language, usage, runs (newest first). `public` is a C++ keyword,
  // hence the name. This builds a copy; the hub's own messages and files write
  // the view straight to text with dump_public_to, which copies nothing.
  // Kept for tests, which check the written text against this value.
  json::Object public_view(bool with_events = true) const;
};

using ClientPtr = std::shared_ptr<ClientState>;

enum class View {
  with_events,     // what browsers see ("state" and "client" messages)
  without_events,  // every run without its "events" member
  // state.json's form: with events, and every run carries a "run_id" that reads
  // back to its table key. A run that only an event's run_id named has no such
  // member of its own (or one that does not convert, such as ""), and the reader
  // needs it to restore the app; the live record is left as it is.
  saved,
};

// Appends the public view's JSON text in the system's one-line form.
void dump_public_to(std::string& out, const ClientState& c, View view = View::with_events);

// The app's runs in view order: by their "updated" (0 when missing or empty),
// greatest first, a stable sort so equal keys keep table order.
std::vector<const Runs::value_type*> runs_in_view_order(const Runs& runs);

// Writes a run object's JSON text without its "events" member.
void dump_run_without_events_to(std::string& out, const json::Object& run);

// The run table that a hello's or a saved app's "runs" gives: each element must
// be an object with a "run_id", kept under that id's integer value; a later
// element with the same id takes the earlier one's value and keeps its place.
// Missing, or an empty list, object or text, gives an empty table; any other
// value that is not a list throws. The elements are moved out of `list`.
Runs runs_from(json::Value* list);

// Replaces every element of the run's "events" array (when it is one) by its
// written text, so the run holds about one byte per byte of event text.
void store_events_as_text(json::Object& run);

}  // namespace vasmid::hub
