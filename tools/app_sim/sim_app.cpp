/*
 * Keeps the state of the pretend app in memory and turns each change into JSON text. The
 * constructor lays out runs and documents, on_open() announces them, next_event() moves one run a
 * step on, and on_frame() applies what the server sends. Both report a run change through
 * base_event() and event_frame(), which pairs the event with a view of the run, so the run must be
 * updated before the frame is built. A question takes a run out of the stepping until a matching
 * reply arrives. Nothing is locked, so calls must not overlap.
 */
#include "app_sim/sim_app.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::tools {

namespace {

constexpr std::array kTitles = {
    "Angebot für Müller & Söhne prüfen", "Quartalsbericht zusammenfassen",
    "Rechnungen mit Kontoauszug abgleichen", "Kundenanfrage beantworten",
    "Protokoll der Teamsitzung schreiben", "Lieferantenliste aktualisieren",
};
constexpr std::array kSteps = {
    "Dokument geöffnet", "Abschnitt gelesen", "Notizen ergänzt", "Zahlen geprüft",
    "Entwurf überarbeitet", "Quelle nachgeschlagen", "Zwischenergebnis gespeichert",
};
constexpr std::array kQuestions = {
    "Soll der Entwurf an das Team gehen?",
    "Zwei Beträge weichen ab – welchen soll ich übernehmen?",
    "Darf ich die alte Version überschreiben?",
};

// A member as text: "" when missing or null, else its text form.
std::string text_of(const json::Value* v) { return !v || v->is_null() ? std::string() : json::text_form(*v); }

// Null both when the member is missing and when it has another type, so callers need one test. The
// pointer refers into v and lives no longer than it.
const json::Array* array_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_array() : nullptr;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

}  // namespace

SimApp::SimApp(SimSettings settings, double now) : settings_(std::move(settings)) {
  if (settings_.name.empty()) settings_.name = settings_.id;
  for (int i = 0; i < settings_.runs; ++i) {
    SimRun run;
    run.run_id = i + 1;
    run.title = kTitles[static_cast<std::size_t>(i) % kTitles.size()];
    // Titles repeat after six runs and then get a number: the seventh run (i = 6) has the first
    // title with " (2)", the thirteenth with " (3)".
    if (static_cast<std::size_t>(i) >= kTitles.size())
      run.title += " (" + std::to_string(i / static_cast<int>(kTitles.size()) + 1) + ")";
    // Older runs first, a minute apart, so the server's newest-first order shows.
    run.started = now - 60.0 * (settings_.runs - i);
    run.updated = run.started;
    // Only the third run is finished from the start, so with fewer than three runs there is none.
    run.status = i == 2 ? "done" : "running";
    runs_.push_back(std::move(run));
  }
  if (settings_.pending && !runs_.empty()) {
    // The event is not needed here, because on_open() builds the question again from the run's
    // fields.
    json::Object unused;
    ask(runs_.front(), runs_.front().started, unused);
  }
  for (int k = 1; settings_.library && k <= settings_.library_docs; ++k) {
    json::Object doc;
    doc.set("uid", settings_.id + "-notiz-" + std::to_string(k));
    doc.set("kind", "memory");
    doc.set("updated", now);
    doc.set("title", "Notiz " + std::to_string(k) + " von " + settings_.name);
    doc.set("text", "Von " + settings_.name + " geteilt.");
    // Copied out before doc is moved away in the next statement, as find() points into doc.
    std::string uid = doc.find("uid")->as_string();
    library_[std::move(uid)] = json::Value(std::move(doc));
  }
}

json::Object SimApp::base_event(const SimRun& run, const char* kind, std::string text,
                                double now) const {
  json::Object e;
  e.set("t", now);
  e.set("run_id", run.run_id);
  e.set("kind", kind);
  e.set("text", std::move(text));
  return e;
}

json::Value SimApp::run_view(const SimRun& run) const {
  json::Object r;
  r.set("run_id", run.run_id);
  r.set("title", run.title);
  r.set("status", run.status);
  r.set("started", run.started);
  r.set("updated", run.updated);
  r.set("steps", run.steps);
  // An empty request_id is the sole sign that no question is open. The prompt keeps its old text
  // after an answer and must not be used for this test.
  if (run.request_id.empty()) {
    r.set("pending", nullptr);
  } else {
    json::Object p;
    p.set("request_id", run.request_id);
    p.set("prompt", run.prompt);
    p.set("options", json::Array{"Ja", "Nein"});
    r.set("pending", std::move(p));
  }
  return r;
}

void SimApp::ask(SimRun& run, double now, json::Object& event) {
  ++run.asked;
  // The first two questions of run 1 are "req-1-1" and "req-1-2". As the counter only grows, a
  // late reply to an old question cannot match a newer one.
  run.request_id = "req-" + std::to_string(run.run_id) + "-" + std::to_string(run.asked);
  run.prompt = kQuestions[static_cast<std::size_t>(run.asked - 1) % kQuestions.size()];
  run.status = "waiting";
  run.updated = now;
  // Replaces whatever event the caller had prepared.
  event = base_event(run, "question", run.prompt, now);
  event.set("request_id", run.request_id);
}

std::string SimApp::event_frame(const SimRun& run, json::Object event) const {
  json::Object msg;
  msg.set("type", "event");
  msg.set("run", run_view(run));
  msg.set("event", std::move(event));
  return json::dump(msg);
}

std::string SimApp::library_index_frame() const {
  json::Object items;
  for (const auto& [uid, doc] : library_) {
    const json::Value* updated = doc.find("updated");
    // A document received without a time is listed with 0.
    items.set(uid, updated ? *updated : json::Value(0));
  }
  json::Object msg;
  msg.set("type", "library_index");
  msg.set("items", std::move(items));
  return json::dump(msg);
}

std::vector<std::string> SimApp::on_open(double now) {
  std::vector<std::string> frames;
  if (settings_.name != settings_.id) {
    json::Object ping;
    ping.set("type", "ping");
    ping.set("client", settings_.id);
    ping.set("t", now);
    frames.push_back(json::dump(ping));
  }
  json::Array runs;
  for (const SimRun& run : runs_) {
    json::Value view = run_view(run);
    // hello stores the runs as sent, events included: give each its history.
    json::Array events;
    // The history is rebuilt from the run's current fields and not from a log, so steps and
    // answers sent earlier do not appear after a reconnect.
    events.emplace_back(base_event(run, "status", "Lauf gestartet", run.started));
    if (!run.request_id.empty()) {
      json::Object q = base_event(run, "question", run.prompt, run.updated);
      q.set("request_id", run.request_id);
      events.emplace_back(std::move(q));
    }
    if (run.status == "done")
      events.emplace_back(base_event(run, "status", "Lauf abgeschlossen", run.updated));
    view.as_object().set("events", std::move(events));
    runs.push_back(std::move(view));
  }
  json::Object hello;
  hello.set("type", "hello");
  hello.set("client", settings_.name);
  hello.set("heartbeat", settings_.heartbeat_s);
  hello.set("version", settings_.version);
  hello.set("language", settings_.language);
  hello.set("usage", usage_view());
  hello.set("runs", std::move(runs));
  frames.push_back(json::dump(hello));
  if (settings_.library) frames.push_back(library_index_frame());
  return frames;
}

std::optional<std::string> SimApp::next_event(double now) {
  // Looks at each run at most once, starting after the one served last. With runs 1 and 2 running
  // and 3 done, the calls serve 1, 2, 1, 2. Without runs the body is skipped, so the modulo never
  // divides by zero.
  for (std::size_t tried = 0; tried < runs_.size(); ++tried) {
    SimRun& run = runs_[next_run_];
    next_run_ = (next_run_ + 1) % runs_.size();
    if (run.status != "running") continue;
    ++run.steps;
    run.updated = now;
    ++requests_;
    // The figures vary with the step but are repeatable: step 1 adds 937 tokens in and 133 out,
    // step 11 adds 900 and 172.
    tokens_in_ += 900 + 37 * (run.steps % 11);
    tokens_out_ += 120 + 13 * (run.steps % 7);
    json::Object event = base_event(
        run, "step",
        std::string(kSteps[static_cast<std::size_t>(run.steps - 1) % kSteps.size()]) + " (Schritt " +
            std::to_string(run.steps) + ")",
        now);
    // The question takes the place of the step event, though the step and its tokens still count.
    // With a value of 3 the run asks at steps 3, 6 and 9.
    if (settings_.ask_every > 0 && run.steps % settings_.ask_every == 0) ask(run, now, event);
    return event_frame(run, std::move(event));
  }
  return std::nullopt;
}

json::Value SimApp::usage_view() const {
  json::Object usage;
  usage.set("requests", requests_);
  usage.set("tokens_in", tokens_in_);
  usage.set("tokens_out", tokens_out_);
  // Rounds to whole cents: 1,000,000 tokens in and 200,000 out give 300 + 300 = 600 cents, sent as
  // 6.0.
  usage.set("cost_eur", std::round(static_cast<double>(tokens_in_) * 0.0003 +
                                   static_cast<double>(tokens_out_) * 0.0015) / 100.0);
  return usage;
}

std::string SimApp::usage_frame() const {
  json::Object msg;
  msg.set("type", "usage");
  msg.set("usage", usage_view());
  return json::dump(msg);
}

std::string SimApp::ping_frame(double now) {
  json::Object msg;
  msg.set("type", "ping");
  msg.set("t", now);
  return json::dump(msg);
}

// The pointer stays valid because runs_ does not grow or shrink after the constructor.
SimRun* SimApp::find_run(std::int64_t run_id) {
  for (SimRun& run : runs_)
    if (run.run_id == run_id) return &run;
  return nullptr;
}

std::vector<std::string> SimApp::on_frame(const json::Value& msg, double now) {
  std::vector<std::string> out;
  const std::string type = text_of(msg.find("type"));
  if (type == "reply" || type == "message" || type == "stop") {
    const json::Value* id = msg.find("run_id");
    // Run ids start at 1, so a frame without a run_id finds no run and is ignored, as is one whose
    // id cannot be converted.
    std::int64_t run_id = 0;
    try {
      if (id) run_id = json::to_integer(*id);
    } catch (const json::ConversionError&) {
      return out;
    }
    SimRun* run = find_run(run_id);
    if (!run) return out;
    const std::string user = text_of(msg.find("user"));
    const std::string text = text_of(msg.find("text"));
    run->updated = now;
    json::Object event;
    if (type == "stop") {
      run->status = "stopped";
      // Closes the open question too, so a reply that arrives after the stop ends in the "note"
      // branch below.
      run->request_id.clear();
      event = base_event(*run, "status", "Gestoppt von " + user, now);
    } else if (type == "reply" && !run->request_id.empty() &&
               text_of(msg.find("request_id")) == run->request_id) {
      event = base_event(*run, "answer", text, now);
      // Has to be copied into the event before the next line clears it.
      event.set("request_id", run->request_id);
      run->request_id.clear();
      // Puts the run back among those next_event() picks from.
      if (run->status == "waiting") run->status = "running";
    } else if (type == "reply") {
      // Covers a reply to a question already answered or stopped, or with the wrong request_id.
      // The run's status and any open question stay as they are.
      event = base_event(*run, "note",
                         "Anfrage " + text_of(msg.find("request_id")) + " ist nicht mehr offen", now);
    } else {
      event = base_event(*run, "message", text, now);
    }
    if (type != "stop") {
      event.set("user", user);
      if (const json::Value* answers = msg.find("answers")) event.set("answers", *answers);
    }
    out.push_back(event_frame(*run, std::move(event)));
  } else if (type == "library_docs" && settings_.library) {
    // Incoming documents are stored before the wanted ones are looked up, so one frame can deliver
    // a document and ask for it back. An entry without a text uid is skipped; a known uid is
    // overwritten.
    if (const json::Array* docs = array_member(msg, "docs")) {
      for (const json::Value& doc : *docs)
        if (const std::string* uid = string_member(doc, "uid")) library_[*uid] = doc;
    }
    json::Array give;
    if (const json::Array* want = array_member(msg, "want")) {
      for (const json::Value& uid : *want)
        if (const std::string* s = uid.if_string())
          if (auto it = library_.find(*s); it != library_.end()) give.push_back(it->second);
    }
    // Unknown uids were passed over above; if none was found, no answer is sent at all.
    if (!give.empty()) {
      json::Object put;
      put.set("type", "library_put");
      put.set("docs", std::move(give));
      out.push_back(json::dump(put));
    }
  }
  return out;
}

}  // namespace vasmid::tools
