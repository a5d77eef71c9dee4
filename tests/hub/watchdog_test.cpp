/*
 * Drives the sweep that takes silent apps offline, the periodic task that repeats it, and the
 * reset that forgets every app. Each test builds an Env, whose hub reads its clock from a plain
 * double and whose apps get a last_seen set back by hand, so silence needs no waiting. drop() runs
 * one sweep to its end; the test then looks at the records, the fakes' close codes, the browser's
 * frames and the log. Where something must happen in the middle of a sweep or reset, block() holds
 * a close open, the test changes the tables, and unblock() lets the coroutine go on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "hub/files.hpp"
#include "hub/protocol.hpp"
#include "hub/watchdog.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

// At this size kNow - 45.0 is exact in a double, so the case right at the limit isn't blurred by
// rounding.
constexpr double kNow = 1'000'000.0;

// The order of the members matters: the hub is built from io's executor and a path in dir, and is
// destroyed before both.
struct Env {
  TempDir dir;
  asio::io_context io;
  Hub hub{io.get_executor(), dir / "state.json"};
  FakePtr browser = FakeTransport::make();
  // Kept apart from the record because a drop clears c->ws, and the close codes are read after
  // that.
  std::map<ClientPtr, FakePtr> peers;  // each online app's transport
  double now = kNow;

  // The poll lets the snapshot reach the fake before the frames are cleared; a later arrival would
  // count as a frame of the test. The clock captures this, so an Env must stay where it was built.
  Env() {
    join_browser(hub, browser);
    io.poll();
    browser->frames.clear();  // the snapshot
    hub.clock = [this] { return now; };
    hub.state_save_delay_s = 0.02;
  }
  FakeTransport& peer(const ClientPtr& c) { return *peers.at(c); }
  // Silence counts back from kNow, not from now: 46.5 gives a last_seen of 999953.5, and moving
  // now forward later adds to it.
  ClientPtr app(const std::string& id, double heartbeat, double silence, bool online = true) {
    FakePtr ws = online ? FakeTransport::make() : nullptr;
    ClientPtr c = connect_app(hub, id, ws);
    if (ws) peers[c] = ws;
    c->heartbeat = heartbeat;
    c->last_seen = kNow - silence;
    return c;
  }
  // Without a time the sweep asks the hub's clock. What the sweep throws comes out of here,
  // through run.
  std::vector<std::string> drop(std::optional<double> at = std::nullopt) { return run(io, drop_stale(hub, at)); }
  bool save_requested() const { return !hub._save_task.done(); }
};

// The limit is the larger of 45 s and three heartbeats, and only a longer silence drops. A
// heartbeat of 10 would give 30, so 45 holds; 20 gives 60. The last case is far over its limit and
// is spared only for being offline.
TEST(Watchdog, SilenceLimits) {
  struct Case {
    double heartbeat, silence;
    bool online, dropped;
  } cases[] = {
      {0.0, 1e9, true, false},       // no heartbeat: never
      {10, 45.0, true, false},       // limit 45, exactly at it
      {10, 45.01, true, true},
      {20, 60.0, true, false},       // limit 3 x 20
      {20, 60.5, true, true},
      {HUGE_VAL, 1e12, true, false},  // infinite heartbeat: never
      {5, 1000, false, false},       // offline (a restored app, say)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.heartbeat << " / " << c.silence);
    // A fresh hub for each case, so that the frame count and the pending save belong to this case
    // alone.
    Env env;
    ClientPtr a = env.app("a", c.heartbeat, c.silence, c.online);
    EXPECT_EQ(env.drop(), c.dropped ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    EXPECT_EQ(env.save_requested(), c.dropped);
    EXPECT_EQ(env.browser->frames.size(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_FALSE(a->online);
      EXPECT_EQ(a->ws, nullptr);
      EXPECT_EQ(env.peer(a).closes, std::vector<std::optional<int>>{4408});
      EXPECT_EQ(json::dump(*parse(env.browser->frames[0]).find("client")->find("online")), "false");
    }
  }
}

TEST(Watchdog, DropsInTableOrderWithOneSaveAndLogs) {
  Env env;
  LogCapture logs;
  // b joins before a, so a result sorted by id would fail.
  ClientPtr b = env.app("b", 10, 100.4);
  env.app("quiet", 10, 1);
  ClientPtr a = env.app("a", 10, 46.5);
  env.peer(a).fail_closes = true;  // ignored
  EXPECT_EQ(env.drop(), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(env.browser->frames.size(), 2u);
  EXPECT_EQ(parse(env.browser->frames[0]).find("client")->find("id")->as_string(), "b");
  EXPECT_EQ(parse(env.browser->frames[1]).find("client")->find("id")->as_string(), "a");
  EXPECT_NE(logs.text().find("info client b silent for 100 s \u2013 offline\n"), std::string::npos);
  // %.0f rounds half to even.
  EXPECT_NE(logs.text().find("info client a silent for 46 s \u2013 offline\n"), std::string::npos);
  EXPECT_FALSE(a->online);
  EXPECT_TRUE(env.save_requested());
  // The save waits 0.02 s, which this outlasts; wait_for_writes then waits for the file itself.
  run_for(env.io, 0.1);
  env.hub.wait_for_writes();
  EXPECT_TRUE(std::filesystem::exists(env.dir / "state.json"));
}

TEST(Watchdog, NowArgument) {
  Env env;
  env.app("a", 10, 50);
  // Seen from 10 s earlier the silence is 40, under the limit of 45.
  EXPECT_TRUE(env.drop(kNow - 10).empty());  // measured from the given time
  EXPECT_EQ(env.drop(0.0), std::vector<std::string>{"a"});  // 0 means the clock
  Env later;
  later.app("a", 10, 10);
  later.now = kNow + 3600;  // a clock set forward
  EXPECT_EQ(later.drop(), std::vector<std::string>{"a"});
}

TEST(Watchdog, EachRecordIsJudgedWhenTheWalkReachesIt) {
  Env env;
  ClientPtr a = env.app("a", 10, 100);
  ClientPtr b = env.app("b", 10, 100);
  // Holds the sweep inside a's close, which leaves time to change b before the walk gets there.
  env.peer(a).block();
  std::optional<std::vector<std::string>> dropped;
  // Spawned by hand because run would wait for the end, which can't come before unblock.
  asio::co_spawn(env.io, drop_stale(env.hub), [&](std::exception_ptr, std::vector<std::string> ids) { dropped = ids; });
  run_for(env.io, 0.02);
  ASSERT_FALSE(dropped);  // a's close waits
  EXPECT_FALSE(a->online);
  EXPECT_EQ(a->ws, nullptr);
  // b's silence is now 0. A sweep that had picked its apps at the start would still drop it.
  b->last_seen = kNow;  // b's frame arrives meanwhile
  env.peer(a).unblock();
  run_for(env.io, 0.02);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::vector<std::string>{"a"});
  EXPECT_TRUE(b->online);
}

TEST(Watchdog, CancellationDuringACloseIsNoOrdinaryError) {
  Env env;
  ClientPtr a = env.app("a", 10, 100);
  ClientPtr b = env.app("b", 10, 100);
  // Unlike a failed close, this error leaves the sweep at once: b isn't reached, and a's frame and
  // the save, which follow the close, don't happen.
  env.peer(a).cancel_closes = true;
  EXPECT_THROW(env.drop(), boost::system::system_error);
  EXPECT_FALSE(a->online);  // changed before the close
  EXPECT_TRUE(b->online);
  EXPECT_TRUE(env.browser->frames.empty());
  EXPECT_FALSE(env.save_requested());
}

TEST(Watchdog, TaskChecksPeriodicallyAndSurvivesErrors) {
  Env env;
  LogCapture logs;
  env.hub.watchdog_every_s = 0.01;
  bool failing = true;
  // Throws inside each check until failing is cleared, so the task has to outlive several errors
  // at one check per 0.01 s.
  env.hub.clock = [&] {
    if (failing) throw std::runtime_error("clock broke");
    return env.now;
  };
  ClientPtr a = env.app("a", 10, 100);
  start_watchdog(env.hub);
  const loop::Task first = env.hub._watchdog;
  start_watchdog(env.hub);  // already running: not replaced
  EXPECT_FALSE(env.hub._watchdog.done());
  run_for(env.io, 0.05);
  EXPECT_NE(logs.text().find("error watchdog failed\nstd::runtime_error: clock broke"), std::string::npos);
  EXPECT_TRUE(a->online);
  // Nothing is restarted here; a goes offline only if the same task is still checking.
  failing = false;
  run_for(env.io, 0.05);
  EXPECT_FALSE(a->online);
  EXPECT_FALSE(env.hub._watchdog.done());

  env.hub._watchdog.cancel();
  // The cancelled task ends only when io runs again; after that a new start takes effect.
  run_for(env.io, 0.02);
  EXPECT_TRUE(env.hub._watchdog.done());
  start_watchdog(env.hub);
  EXPECT_FALSE(env.hub._watchdog.done());
}

TEST(Reset, ForgetsEveryAppAndClosesTheirConnections) {
  Env env;
  LogCapture logs;
  replace_file(env.dir / "state.json", "{}");
  env.hub.library.set("u", parse(R"({"uid": "u"})"));
  ClientPtr on = env.app("on", 0, 0);
  ClientPtr bad = env.app("bad", 0, 0);
  env.peer(bad).fail_closes = true;
  env.app("off1", 0, 0, false);
  env.app("off2", 0, 0, false);
  ClientPtr last = env.app("last", 0, 0);
  // Offline apps count too: three online and two offline make 5.
  EXPECT_EQ(run(env.io, env.hub.reset()), 5);
  EXPECT_TRUE(env.hub.clients().empty());
  EXPECT_FALSE(std::filesystem::exists(env.dir / "state.json"));
  // One frame with the empty table, and none for the single apps.
  EXPECT_EQ(env.browser->frames,
            std::vector<std::string>{R"({"type": "state", "server_version": "0.22.0", "clients": []})"});
  for (const ClientPtr& c : {on, bad, last}) EXPECT_EQ(env.peer(c).closes, std::vector<std::optional<int>>{4000});
  EXPECT_TRUE(on->online);  // the old records are left as they were
  EXPECT_EQ(env.hub.library.size(), 1u);
  EXPECT_NE(logs.text().find("info state reset by the web UI \u2013 5 apps resync\n"), std::string::npos);
}

TEST(Reset, AppConnectingDuringTheResetKeepsItsConnection) {
  Env env;
  ClientPtr old = env.app("a", 0, 0);
  env.peer(old).block();
  std::optional<std::int64_t> count;
  asio::co_spawn(env.io, env.hub.reset(), [&](std::exception_ptr, std::int64_t n) { count = n; });
  run_for(env.io, 0.02);
  ASSERT_FALSE(count);  // the close waits
  // The table was emptied before the closes began, so this record goes into a clean table. Reset
  // closes just the connections it took out, and its count stays 1.
  ClientPtr fresh = env.app("a", 0, 0);  // the same app, a new record and connection
  env.peer(old).unblock();
  run_for(env.io, 0.02);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(env.peer(old).closes, std::vector<std::optional<int>>{4000});
  EXPECT_TRUE(env.peer(fresh).closes.empty());
  EXPECT_EQ(env.hub.client("a"), fresh);
}

TEST(Reset, CancellationDuringACloseIsNoOrdinaryError) {
  Env env;
  LogCapture logs;
  ClientPtr a = env.app("a", 0, 0);
  ClientPtr b = env.app("b", 0, 0);
  env.peer(a).cancel_closes = true;
  // The error ends the reset at a's close, so b keeps its connection and the log line, written
  // after the closes, is missing.
  EXPECT_THROW(run(env.io, env.hub.reset()), boost::system::system_error);
  EXPECT_TRUE(env.peer(b).closes.empty());
  EXPECT_EQ(logs.text().find("state reset"), std::string::npos);
}

TEST(Reset, EmptyHubAndHubWithoutFile) {
  Env env;
  LogCapture logs;
  EXPECT_EQ(run(env.io, env.hub.reset()), 0);  // no state.json: no error
  EXPECT_EQ(env.browser->frames.size(), 1u);
  EXPECT_NE(logs.text().find("state reset by the web UI \u2013 0 apps resync"), std::string::npos);

  asio::io_context io;
  Hub memory_only(io.get_executor(), std::nullopt);
  connect_app(memory_only, "a");
  EXPECT_EQ(run(io, memory_only.reset()), 1);
}

TEST(Reset, PendingSaveWritesTheEmptiedTable) {
  Env env;
  ClientPtr a = env.app("a", 0, 0);
  // The usage message asks for a save, which is still waiting when the reset runs. It writes the
  // table as it is at that later moment, so the file holds no clients.
  run(env.io, client_message(env.hub, a, parse(R"({"type": "usage", "usage": {"x": 1}})")));
  ASSERT_TRUE(env.save_requested());
  run(env.io, env.hub.reset());
  run_for(env.io, 0.1);
  env.hub.wait_for_writes();
  EXPECT_EQ(read_file(env.dir / "state.json"), R"({"clients": []})");
}

// Shows the order inside reset: the table is emptied first, then the file deleted, and only then
// come the browser's frame and the closes. A failed delete therefore stops the last two.
TEST(Reset, FailedDeleteLeavesAfterForgetting) {
  Env env;
  ClientPtr a = env.app("a", 0, 0);
  // A state file that is a folder cannot be unlinked.
  asio::io_context io;
  std::filesystem::create_directory(env.dir / "folder");
  LogCapture logs;
  Hub hub(io.get_executor(), env.dir / "folder");
  FakePtr browser = FakeTransport::make();
  join_browser(hub, browser);
  // The record comes from env, so its fake can still show that no close was sent.
  HubAccess::clients(hub).set("a", a);
  EXPECT_THROW(run(io, hub.reset()), std::system_error);
  EXPECT_TRUE(hub.clients().empty());
  EXPECT_EQ(browser->frames.size(), 1u) << "the snapshot only";
  EXPECT_TRUE(env.peer(a).closes.empty());
}

}  // namespace
}  // namespace vasmid::hub
