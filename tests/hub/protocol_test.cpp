/*
 * Feeds parsed JSON messages from an app into client_message and, at the end, sends messages the
 * other way with to_client. Each message is judged by three effects: the app's record, the frames
 * a joined browser receives, and whether a save was requested. For messages that fail, the tests
 * pin down how much has changed by the time the exception leaves, which depends on the order of
 * steps in the handler. Much of the rest are tables of odd input and the value it is converted to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "hub/protocol.hpp"
#include "json/convert.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

// One hub with a state file, one connected app and one browser.
struct Env {
  TempDir dir;
  asio::io_context io;
  Hub hub{io.get_executor(), dir / "state.json"};
  FakePtr app_ws = FakeTransport::make();
  FakePtr browser = FakeTransport::make();
  // Declared last because it needs the hub and app_ws. The app is connected before the browser
  // joins, so the browser's first frame is the snapshot, which the constructor clears away.
  ClientPtr app = connect_app(hub, "app", app_ws);

  Env() {
    join_browser(hub, browser);
    io.poll();
    browser->frames.clear();  // the snapshot
  }
  // Exceptions from the handler come out of run(), which is how the failure tests see them.
  void send(const std::string& msg) { run(io, client_message(hub, app, parse(msg))); }
  // True from the request until the delay ends. The tests read it right after a message, before
  // the delay can run out.
  bool save_requested() const { return !hub._save_task.done(); }
  // Goes through the public view rather than app->runs, because the view has the order that
  // browsers see.
  std::string runs_text() const {
    std::string out;
    dump_public_to(out, *app);
    return json::dump(*parse(out).find("runs"));
  }
};

TEST(Protocol, HelloSetsTheRecordAndBroadcastsIt) {
  Env env;
  env.send(R"({"type": "hello", "client": "Laptop", "heartbeat": 15, "version": "1.2.3", "language": "de",
              "usage": {"tokens": 123456789012345678901234567890},
              "runs": [{"run_id": 3, "updated": 1}, {"run_id": "4", "updated": 2}]})");
  const ClientState& c = *env.app;
  EXPECT_EQ(c.name, json::Value("Laptop"));
  EXPECT_EQ(c.heartbeat, 15.0);
  EXPECT_EQ(c.version, "1.2.3");
  EXPECT_EQ(c.language, "de");
  ASSERT_EQ(env.browser->frames.size(), 1u);
  // Run "4" comes first because the view sorts by updated, newest first, and its id stays the text
  // that was sent although the key is a number.
  EXPECT_EQ(env.browser->frames[0],
            R"({"type": "client", "client": {"id": "app", "name": "Laptop", "online": true, "last_seen": 0.0, )"
            R"("version": "1.2.3", "language": "de", "usage": {"tokens": 123456789012345678901234567890}, )"
            R"("runs": [{"run_id": "4", "updated": 2}, {"run_id": 3, "updated": 1}]}})");
  EXPECT_TRUE(env.save_requested());

  // Without client or usage the old values stay; the rest is always set.
  env.send(R"({"type": "hello"})");
  EXPECT_EQ(c.name, json::Value("Laptop"));
  EXPECT_EQ(json::dump(c.usage), R"({"tokens": 123456789012345678901234567890})");
  EXPECT_EQ(c.heartbeat, 0.0);
  EXPECT_EQ(c.version, "");
  EXPECT_EQ(c.language, "en");
  // Unlike client and usage, a missing runs is not "unchanged": it empties the table.
  EXPECT_TRUE(c.runs.empty());
}

// A heartbeat may be a number or a text that reads as one, spaces and "inf" included; what is no
// number, negative or NaN becomes 0. The version is cut to 20 characters, not bytes, as the
// two-byte letters show, and 0 counts as empty. A language other than exactly "de" gives "en"
// here, even "DE" and "de-AT".
TEST(Protocol, HelloConversions) {
  struct Case {
    const char* members;  // inside {"type": "hello", ...}
    double heartbeat;
    const char* version;
    const char* language;
  } cases[] = {
      {R"("heartbeat": "12.5")", 12.5, "", "en"},
      {R"("heartbeat": "abc")", 0.0, "", "en"},
      {R"("heartbeat": [1])", 0.0, "", "en"},
      {R"("heartbeat": {"a": 1})", 0.0, "", "en"},
      {R"("heartbeat": -3)", 0.0, "", "en"},
      {R"("heartbeat": -0.0)", 0.0, "", "en"},
      {R"("heartbeat": NaN)", 0.0, "", "en"},
      {R"("heartbeat": true)", 1.0, "", "en"},
      {R"("heartbeat": " inf ")", HUGE_VAL, "", "en"},
      {R"("version": "abcdefghijklmnopqrstuvwxy")", 0.0, "abcdefghijklmnopqrst", "en"},
      {R"("version": "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4")",
       0.0, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", "en"},
      {R"("version": 42)", 0.0, "42", "en"},
      {R"("version": 0)", 0.0, "", "en"},
      {R"("language": "DE")", 0.0, "", "en"},
      {R"("language": "de-AT")", 0.0, "", "en"},
      {R"("language": null)", 0.0, "", "en"},
      {R"("language": "de")", 0.0, "", "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Env env;
    env.send(std::string(R"({"type": "hello", )") + c.members + "}");
    EXPECT_EQ(env.app->heartbeat, c.heartbeat);
    EXPECT_EQ(env.app->version, c.version);
    EXPECT_EQ(env.app->language, c.language);
  }
}

TEST(Protocol, HelloRunTables) {
  struct Case {
    const char* runs;
    const char* expected;  // the view's runs
  } cases[] = {
      {R"([])", "[]"},
      {R"({})", "[]"},
      {R"("")", "[]"},
      {R"([{"run_id": 1, "a": 1}, {"run_id": 2}, {"run_id": "1", "a": 2}])",
       R"([{"run_id": "1", "a": 2}, {"run_id": 2}])"},
      {R"([{"run_id": false, "x": 1}])", R"([{"run_id": false, "x": 1}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    Env env;
    // Run 99 is there beforehand so that an empty result proves the table was replaced, not merely
    // left empty.
    env.app->runs.set(99, json::Object{});
    env.send(std::string(R"({"type": "hello", "runs": )") + c.runs + "}");
    // The ids 1 and "1" share one key, so the later run replaces the earlier; false becomes key 0
    // but is shown as sent.
    EXPECT_EQ(env.runs_text(), c.expected);
  }
  Env env;
  env.send(R"({"type": "hello", "runs": [{"run_id": 0}]})");
  EXPECT_TRUE(env.app->runs.contains(0));
}

// The simple fields are set before the runs are read, and the new table replaces the old one only
// once every run has converted. A failure therefore leaves the old runs under new fields, with no
// frame and no save. 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(Protocol, FailedHelloKeepsOldRunsButSetsTheRest) {
  const char* bad_runs[] = {"null",     "5",           "true", R"("abc")", R"({"a": 1})", "[1]", R"([{"x": 1}])",
                            R"([{"run_id": null}])", R"([{"run_id": "7.5"}])", R"([{"run_id": 1e30}])",
                            R"([{"run_id": 9223372036854775808}])", R"([{"run_id": []}])"};
  for (const char* runs : bad_runs) {
    SCOPED_TRACE(runs);
    Env env;
    env.app->runs.set(5, parse(R"({"run_id": 5})").as_object());
    EXPECT_ANY_THROW(env.send(std::string(R"({"type": "hello", "client": "N", "heartbeat": 20, "version": "v",
                                          "language": "de", "usage": {"u": 1}, "runs": )") + runs + "}"));
    EXPECT_EQ(env.app->name, json::Value("N"));
    EXPECT_EQ(env.app->heartbeat, 20.0);
    EXPECT_EQ(env.app->version, "v");
    EXPECT_EQ(env.app->language, "de");
    EXPECT_EQ(json::dump(env.app->usage), R"({"u": 1})");
    EXPECT_EQ(env.runs_text(), R"([{"run_id": 5}])");
    EXPECT_TRUE(env.browser->frames.empty());
    EXPECT_FALSE(env.save_requested());
  }
}

TEST(Protocol, HelloHeartbeatTooLargeForADoubleFails) {
  Env env;
  const std::string huge(400, '9');
  // 400 nines exceed the largest double, about 1.8e308. This is an error, unlike the text "abc",
  // which just gives 0; the name was set before it.
  EXPECT_THROW(env.send(R"({"type": "hello", "client": "N", "heartbeat": )" + huge + "}"), json::OverflowError);
  EXPECT_EQ(env.app->name, json::Value("N"));
  EXPECT_FALSE(env.save_requested());
}

TEST(Protocol, EventBuildsTheRunInKeyOrder) {
  Env env;
  env.send(R"({"type": "event", "run": {"run_id": 7, "A": "a", "updated": 100}, "event": {"e": 1}})");
  // The events list comes first because a new run record starts with it, and the fields of the
  // message are merged in afterwards.
  EXPECT_EQ(env.runs_text(), R"([{"events": [{"e": 1}], "run_id": 7, "A": "a", "updated": 100}])");
  ASSERT_EQ(env.browser->frames.size(), 1u);
  EXPECT_EQ(env.browser->frames[0],
            R"({"type": "event", "client_id": "app", "run": {"run_id": 7, "A": "a", "updated": 100}, "event": {"e": 1}})");
  EXPECT_TRUE(env.save_requested());

  // The events member sent inside run must not overwrite the collected list. updated changes in
  // place and keeps its position, while the new B goes to the end.
  env.send(R"({"type": "event", "run": {"updated": 120, "B": "b", "run_id": 7, "events": [0]}, "event": {"e": 2}})");
  EXPECT_EQ(env.runs_text(),
            R"([{"events": [{"e": 1}, {"e": 2}], "run_id": 7, "A": "a", "updated": 120, "B": "b"}])");
  // Browsers get the merged run, A included although this message did not carry it, but without
  // its events; the new event travels beside it.
  EXPECT_EQ(env.browser->frames[1],
            R"({"type": "event", "client_id": "app", "run": {"run_id": 7, "A": "a", "updated": 120, "B": "b"}, "event": {"e": 2}})");
}

TEST(Protocol, EventOnHelloRuns) {
  Env env;
  env.send(R"({"type": "hello", "runs": [{"run_id": 9, "t": 1}, {"run_id": 8, "events": [{"old": 1}], "t": 2}]})");
  env.send(R"({"type": "event", "run": {"run_id": 9, "n": 1}, "event": {"e": 1}})");
  env.send(R"({"type": "event", "run": {"run_id": 9, "m": 1}, "event": {"e": 2}})");
  env.send(R"({"type": "event", "run": {"run_id": 8, "n": 1}, "event": {"e": 3}})");
  // A run from a hello has no events list yet, so the first event adds one behind the fields known
  // by then (n), and a later field (m) follows it. Run 8 brought its own list, which is extended
  // where it stands.
  EXPECT_EQ(json::dump(json::Value(*env.app->runs.find(9))),
            R"({"run_id": 9, "t": 1, "n": 1, "events": [{"e": 1}, {"e": 2}], "m": 1})");
  EXPECT_EQ(json::dump(json::Value(*env.app->runs.find(8))),
            R"({"run_id": 8, "events": [{"old": 1}, {"e": 3}], "t": 2, "n": 1})");
}

// The run's own id wins, and there 0 is a real id: run 0 takes the event although that event names
// 6. In the event, 0 or an empty text means no id, and a message without any id is ignored without
// an error. A missing event is stored as {}.
TEST(Protocol, EventRunIdSources) {
  struct Case {
    const char* members;
    const char* runs;  // the view's runs afterwards; "[]" = nothing happened
  } cases[] = {
      {R"("event": {"run_id": 5, "x": 1})", R"([{"events": [{"run_id": 5, "x": 1}]}])"},
      {R"("run": {}, "event": {"run_id": "5"})", R"([{"events": [{"run_id": "5"}]}])"},
      {R"("run": {"run_id": 0}, "event": {"run_id": 6})", R"([{"events": [{"run_id": 6}], "run_id": 0}])"},
      {R"("run": {"run_id": 4}, "event": "text")", R"([{"events": ["text"], "run_id": 4}])"},
      {R"("run": {"run_id": 4})", R"([{"events": [{}], "run_id": 4}])"},
      {R"("event": {"x": 1})", "[]"},
      {R"("run": {}, "event": {"run_id": 0})", "[]"},
      {R"("run": null, "event": {"run_id": ""})", "[]"},
      {"", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Env env;
    env.send(std::string(R"({"type": "event")") + (*c.members ? ", " : "") + c.members + "}");
    EXPECT_EQ(env.runs_text(), c.runs);
    const bool happened = std::string(c.runs) != "[]";
    EXPECT_EQ(env.browser->frames.size(), happened ? 1u : 0u);
    EXPECT_EQ(env.save_requested(), happened);
  }
}

// Checks come before changes. An event that is no object fails here because the id would have to
// come from it; with an id in run, the same text is accepted. In the last case the merge of "a"
// must not happen either, though only the events list is at fault.
TEST(Protocol, FailedEventChangesNothing) {
  const char* cases[] = {
      R"("run": "x", "event": {"run_id": 1})",
      R"("run": [1], "event": {"run_id": 1})",
      R"("event": [1])",
      R"("event": "text")",
      R"("run": {"run_id": "1.5"})",
      R"("run": {"run_id": 1e300})",
      R"("event": {"run_id": [1]})",
      R"("run": {"run_id": 3, "a": 1})",  // run 3 holds a non-list "events"
  };
  for (const char* members : cases) {
    SCOPED_TRACE(members);
    Env env;
    env.app->runs.set(3, parse(R"({"run_id": 3, "events": "broken"})").as_object());
    const std::string before = env.runs_text();
    EXPECT_ANY_THROW(env.send(std::string(R"({"type": "event", )") + members + "}"));
    EXPECT_EQ(env.runs_text(), before);
    EXPECT_TRUE(env.browser->frames.empty());
    EXPECT_FALSE(env.save_requested());
  }
}

TEST(Protocol, EventsKeepTheNewest600) {
  Env env;
  for (int i = 1; i <= 601; ++i)
    env.send(R"({"type": "event", "run": {"run_id": 1}, "event": {"n": )" + std::to_string(i) + "}}");
  const json::Array& events = env.app->runs.find(1)->find("events")->as_array();
  // 601 events against room for 600: n = 1 is dropped, leaving 2 to 601.
  ASSERT_EQ(events.size(), MAX_EVENTS);
  EXPECT_EQ(json::dump(events.front()), R"({"n": 2})");
  EXPECT_EQ(json::dump(events.back()), R"({"n": 601})");
}

TEST(Protocol, UsageReplacesAndClears) {
  Env env;
  env.send(R"({"type": "usage", "usage": {"cost": 1.5}})");
  EXPECT_EQ(env.browser->frames.back(), R"({"type": "usage", "client_id": "app", "usage": {"cost": 1.5}})");
  // A usage message without the member clears the value, whereas a hello without it keeps the old
  // one.
  env.send(R"({"type": "usage"})");
  EXPECT_EQ(env.browser->frames.back(), R"({"type": "usage", "client_id": "app", "usage": {}})");
  EXPECT_EQ(json::dump(env.app->usage), "{}");
  EXPECT_TRUE(env.save_requested());
}

// The id is converted as for runs, so "2" removes run 2, while an empty text and null count as 0
// and remove run 0. An unknown id removes nothing but is still broadcast.
TEST(Protocol, RunRemoved) {
  struct Case {
    const char* run_id;
    const char* runs;
  } cases[] = {
      {"1", R"([{"run_id": 0}, {"run_id": 2}])"},
      {R"("2")", R"([{"run_id": 0}, {"run_id": 1}])"},
      {"42", R"([{"run_id": 0}, {"run_id": 1}, {"run_id": 2}])"},
      {R"("")", R"([{"run_id": 1}, {"run_id": 2}])"},
      {"null", R"([{"run_id": 1}, {"run_id": 2}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    Env env;
    env.send(R"({"type": "hello", "runs": [{"run_id": 0}, {"run_id": 1}, {"run_id": 2}]})");
    env.send(std::string(R"({"type": "run_removed", "run_id": )") + c.run_id + "}");
    EXPECT_EQ(env.runs_text(), c.runs);
    // One frame for the hello and one for the removal, which carries the whole app again.
    ASSERT_EQ(env.browser->frames.size(), 2u);
    EXPECT_EQ(json::dump(*parse(env.browser->frames[1]).find("client")->find("runs")), c.runs);
  }
  Env env;
  EXPECT_THROW(env.send(R"({"type": "run_removed", "run_id": "x"})"), json::ConversionError);
  EXPECT_TRUE(env.browser->frames.empty());
  EXPECT_FALSE(env.save_requested());
}

TEST(Protocol, PingIsAnsweredOnTheAppsConnection) {
  Env env;
  env.send(R"({"type": "ping", "t": 1.5})");
  env.send(R"({"type": "ping"})");
  EXPECT_EQ(env.app_ws->frames, (std::vector<std::string>{R"({"type": "pong", "t": 1.5})",
                                                           R"({"type": "pong", "t": null})"}));
  EXPECT_TRUE(env.browser->frames.empty());
  EXPECT_FALSE(env.save_requested());
  // Takes the connection away from the app but keeps it for the end of the test. A ping without a
  // connection is dropped without an error.
  const PeerPtr conn = std::exchange(env.app->ws, nullptr);
  env.send(R"({"type": "ping", "t": 2})");
  EXPECT_EQ(env.app_ws->frames.size(), 2u);
  EXPECT_FALSE(env.save_requested());
  // A failed write fails the connection: the next pong cannot be handed over.
  env.app->ws = conn;
  env.app_ws->fail_sends = true;
  env.send(R"({"type": "ping"})");
  EXPECT_THROW(env.send(R"({"type": "ping"})"), ConnectionClosed);
}

// An unknown, missing or non-text type is no error, and type names are case-sensitive. Such a
// message reaches nobody, yet still requests a save.
TEST(Protocol, OtherTypesOnlyAskForASave) {
  const char* cases[] = {R"({"type": "other"})", R"({})", R"({"type": 5})", R"({"type": null})",
                         R"({"type": "Hello"})"};
  for (const char* msg : cases) {
    SCOPED_TRACE(msg);
    Env env;
    env.send(msg);
    EXPECT_TRUE(env.browser->frames.empty());
    EXPECT_TRUE(env.app_ws->frames.empty());
    EXPECT_TRUE(env.save_requested());
  }
}

TEST(Protocol, MessageThatIsNoObjectFails) {
  for (const char* msg : {"[]", "\"hello\"", "5", "null"}) {
    SCOPED_TRACE(msg);
    Env env;
    // Fails before the save request that even an unknown type would trigger.
    EXPECT_THROW(env.send(msg), ProtocolError);
    EXPECT_FALSE(env.save_requested());
  }
}

TEST(Protocol, ToClient) {
  // to_client answers true when the connection took the message, false when the app is unknown or
  // has no connection, and throws when the connection is there but closed or failed.
  enum Outcome { handed_over, no_connection, raises };
  struct Case {
    const char* name;
    std::function<void(Env&)> prepare;
    const char* id;
    Outcome outcome;
  } cases[] = {
      {"unknown app", [](Env&) {}, "nobody", no_connection},
      {"known app without connection", [](Env& env) { connect_app(env.hub, "offline"); }, "offline", no_connection},
      // The connection decides, not the online flag.
      {"connected, marked offline", [](Env& env) { env.app->online = false; }, "app", handed_over},
      {"peer that stopped reading", [](Env& env) { env.app_ws->block(); }, "app", handed_over},
      {"connection closed", [](Env& env) { run(env.io, env.app->ws->close(4000)); }, "app", raises},
      {"connection failed",
       [](Env& env) {
         env.app_ws->fail_sends = true;
         // This first message is still accepted, and its write then fails the connection, so the
         // message under test is the one that throws.
         run(env.io, to_client(env.hub, "app", parse(R"({"type": "stop"})")));
       },
       "app", raises},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.prepare(env);
    const json::Value msg = parse(R"({"type": "stop", "run_id": 3, "x": "\u00e9"})");
    if (c.outcome == raises) {
      EXPECT_THROW(run(env.io, to_client(env.hub, c.id, msg)), ConnectionClosed);
      continue;
    }
    EXPECT_EQ(run(env.io, to_client(env.hub, c.id, msg)), c.outcome == handed_over);
    // For the blocked peer, true meant only that the message was queued; it reaches the transport
    // after this. For the others the call changes nothing.
    env.app_ws->unblock();
    run_for(env.io, 0.01);
    EXPECT_EQ(env.app_ws->frames, c.outcome == handed_over ? std::vector<std::string>{R"({"type": "stop", "run_id": 3, "x": "\u00e9"})"}
                                                            : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vasmid::hub
