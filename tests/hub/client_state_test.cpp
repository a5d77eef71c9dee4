/*
 * Checks how a client's record is turned into JSON: the defaults of a new client, the order of its
 * runs, and the views with events, without events and for saving. The tests fill the run table by
 * hand, write the view as text and mostly parse it back, so that table, text and value are
 * compared with one another. Table order matters throughout, because it decides ties between runs,
 * and a view must leave the live table as it was.
 */
#include <gtest/gtest.h>

#include "hub/client_state.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using testing::make_client;
using testing::parse;

std::string view_text(const ClientState& c, View view = View::with_events) {
  std::string out;
  dump_public_to(out, c, view);
  return out;
}

// With nullopt the key "updated" is left out altogether, which is a different input from a JSON
// null; the order test needs both.
json::Object run_with(std::int64_t id, std::optional<json::Value> updated) {
  json::Object run;
  run.append_new("run_id", id);
  if (updated) run.append_new("updated", *updated);
  return run;
}

TEST(ClientState, DefaultsAndEmptyView) {
  ClientPtr a = make_client("a");
  ClientPtr b = make_client("b");
  EXPECT_FALSE(a->online);
  EXPECT_EQ(a->last_seen, 0.0);
  EXPECT_TRUE(a->runs.empty());
  EXPECT_EQ(a->version, "");
  EXPECT_EQ(a->language, "en");
  EXPECT_EQ(a->usage, json::Value(json::Object{}));
  EXPECT_EQ(a->heartbeat, 0.0);
  EXPECT_FALSE(a->library);
  EXPECT_EQ(a->ws, nullptr);
  // Changing one client and then looking at the other shows that the default usage object and run
  // table are not shared between clients.
  a->usage.as_object().set("x", 1);
  a->runs.set(1, json::Object{});
  EXPECT_TRUE(b->usage.as_object().empty());
  EXPECT_TRUE(b->runs.empty());

  EXPECT_EQ(view_text(*b),
            R"({"id": "b", "name": "b", "online": false, "last_seen": 0.0, "version": "", )"
            R"("language": "en", "usage": {}, "runs": []})");
  // The view exists as directly written text and as a JSON value; both must give the same bytes,
  // key order included.
  EXPECT_EQ(json::dump(b->public_view()), view_text(*b));
}

// Runs are listed with the highest "updated" first, and a missing value counts as 0. In the first
// case the keys are 5, 0, 5, 0: runs 1 and 3 lead in table order, then 2 and 4, so the sort has to
// be stable. True counts as 1, hence its place between 0.5 and 2.
TEST(ClientState, RunOrder) {
  using V = std::optional<json::Value>;
  struct Case {
    const char* name;
    std::vector<V> updated;               // runs 1, 2, ... in table order
    std::vector<std::int64_t> expected;   // run ids in view order
  } cases[] = {
      {"equal keys keep table order", {V(5), V(), V(5), V(0)}, {1, 3, 2, 4}},
      {"empty values sort as 0", {V(nullptr), V(false), V(""), V(1)}, {4, 1, 2, 3}},
      {"true between 0.5 and 2", {V(0.5), V(true), V(2)}, {3, 2, 1}},
      {"strings by code point", {V("a"), V("b"), V("\u00e9")}, {3, 2, 1}},
      {"single string run", {V("x")}, {1}},
      {"mixed kinds all placed", {V("s"), V(3), V(json::Array{1}), V(parse(R"({"a": 1})"))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientPtr client = make_client("a");
    for (std::size_t i = 0; i < c.updated.size(); ++i)
      client->runs.set(static_cast<std::int64_t>(i + 1), run_with(static_cast<std::int64_t>(i + 1), c.updated[i]));
    std::vector<std::int64_t> order;
    for (const auto* entry : runs_in_view_order(client->runs)) order.push_back(entry->first);
    // An empty expectation means that no particular order is promised for mixed kinds; the test
    // then only asks that no run is lost or doubled.
    if (c.expected.empty()) {
      EXPECT_EQ(order.size(), c.updated.size());
    } else {
      EXPECT_EQ(order, c.expected);
    }
    json::Value view = parse(view_text(*client));
    EXPECT_EQ(view.find("runs")->as_array().size(), c.updated.size());
  }
}

TEST(ClientState, ViewWithoutEventsKeepsRecord) {
  ClientPtr c = make_client("a");
  json::Object run;
  run.append_new("run_id", 1);
  // The event is held as raw JSON text, so the views with events have to write it out unchanged
  // between the two ordinary fields.
  run.append_new("events", json::Array{json::Raw(R"({"k": 1})")});
  run.append_new("title", "t");
  c->runs.set(1, run);
  EXPECT_EQ(parse(view_text(*c, View::without_events)).find("runs")->as_array()[0],
            parse(R"({"run_id": 1, "title": "t"})"));
  EXPECT_EQ(json::dump(c->public_view(false).find("runs")->as_array()[0]), R"({"run_id": 1, "title": "t"})");
  EXPECT_EQ(json::dump(c->public_view(true).find("runs")->as_array()[0]),
            R"({"run_id": 1, "events": [{"k": 1}], "title": "t"})");
  // Events are left out while writing the view, not removed from the run; otherwise the first view
  // without them would destroy the record.
  EXPECT_TRUE(c->runs.find(1)->contains("events"));
}

// Each run is stored under the key 7, and the saved form must lead back to that key. The text "7"
// already does and stays text, while a missing, empty or foreign run_id becomes the number 7. A
// replaced field keeps its position; a missing one goes to the end.
TEST(ClientState, SavedViewGivesEveryRunAReadableRunId) {
  struct Case {
    const char* name;
    const char* run;       // the live run object
    const char* saved;     // its form in state.json
  } cases[] = {
      {"own run_id kept as it is", R"({"run_id": "7", "events": []})", R"({"run_id": "7", "events": []})"},
      {"missing run_id appended", R"({"events": [1], "a": 2})", R"({"events": [1], "a": 2, "run_id": 7})"},
      {"empty run_id replaced in place", R"({"events": [], "run_id": "", "b": 1})",
       R"({"events": [], "run_id": 7, "b": 1})"},
      {"run_id naming another run replaced", R"({"run_id": 0, "events": []})", R"({"run_id": 7, "events": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientPtr client = make_client("a");
    client->runs.set(7, parse(c.run).as_object());
    const std::string saved = view_text(*client, View::saved);
    EXPECT_EQ(json::dump(parse(saved).find("runs")->as_array()[0]), c.saved);
    // The live view is unchanged.
    EXPECT_EQ(json::dump(parse(view_text(*client)).find("runs")->as_array()[0]), json::dump(parse(c.run)));
  }
}

TEST(ClientState, EventsStoredAsTheirText) {
  json::Object run = parse(R"({"events": [{"b": "\u00e9", "a": [1, 2.5]}, "x"], "n": 1})").as_object();
  // Converts the elements of the array in place, while the array itself stays a normal JSON array.
  // Since the raw text equals what a dump would give, the whole run still dumps to the same bytes.
  store_events_as_text(run);
  const json::Array& events = run.find("events")->as_array();
  ASSERT_TRUE(events[0].is_raw());
  EXPECT_EQ(events[0].as_raw().text(), R"({"b": "\u00e9", "a": [1, 2.5]})");
  EXPECT_EQ(json::dump(json::Value(run)), R"({"events": [{"b": "\u00e9", "a": [1, 2.5]}, "x"], "n": 1})");
}

}  // namespace
}  // namespace vasmid::hub
