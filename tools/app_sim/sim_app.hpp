#pragma once
// The simulated desktop app: its runs, usage figures and library, and how it
// answers the server's messages. No I/O here: every operation returns the JSON
// frames to send, so the network side stays a thin loop around it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace vasmid::tools {

struct SimSettings {
  std::string id;              // the app id the server files the app under
  std::string name;            // display name; empty: the id
  int runs = 3;                // runs announced in hello
  double heartbeat_s = 15.0;   // announced heartbeat; 0: none
  std::string language = "de";
  std::string version = "2.4.1";
  bool pending = true;         // the first run starts with an open question
  int ask_every = 0;           // a running run asks again after this many steps; 0: never
  bool library = false;        // take part in the document library
  int library_docs = 1;        // own documents offered when taking part
};

// One run as the app keeps it; its public fields are those of docs/app-protocol.md.
struct SimRun {
  std::int64_t run_id = 0;
  std::string title;
  std::string status;          // running, waiting, done, stopped
  double started = 0;
  double updated = 0;
  int steps = 0;
  std::string request_id;      // the open request; empty: none
  std::string prompt;          // the open request's question
  int asked = 0;               // requests made so far, for unique ids
};

class SimApp {
 public:
  SimApp(SimSettings settings, double now);

  const std::string& id() const { return settings_.id; }
  const std::vector<SimRun>& runs() const { return runs_; }

  // The frames a fresh connection starts with. The server takes the app id
  // from the first frame's "client" and the display name from hello's, so a
  // name that differs from the id is introduced by a ping that carries the id.
  std::vector<std::string> on_open(double now);

  // The next step of a running run, round robin; none when no run is running.
  std::optional<std::string> next_event(double now);
  std::string usage_frame() const;
  std::string ping_frame(double now);

  // Reactions to one frame from the server (reply, message, stop, library_docs).
  std::vector<std::string> on_frame(const json::Value& msg, double now);

 private:
  SimRun* find_run(std::int64_t run_id);
  json::Value run_view(const SimRun& run) const;
  std::string event_frame(const SimRun& run, json::Object event) const;
  json::Value usage_view() const;
  void ask(SimRun& run, double now, json::Object& event);
  json::Object base_event(const SimRun& run, const char* kind, std::string text, double now) const;
  std::string library_index_frame() const;

  SimSettings settings_;
  std::vector<SimRun> runs_;
  std::size_t next_run_ = 0;     // round-robin position
  std::int64_t requests_ = 0;    // usage figures
  std::int64_t tokens_in_ = 0;
  std::int64_t tokens_out_ = 0;
  std::map<std::string, json::Value> library_;  // uid -> document
};

}  // namespace vasmid::tools
