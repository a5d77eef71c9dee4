/*
 * Checks the hub's start state, its snapshot and its broadcasts to browsers, with fake connections
 * as the peers. Broadcasts are coroutines, so each one is driven on the test's own io_context,
 * either to its end or for a short time when it is meant to hang. A broadcast works on the
 * browsers present at its start, drops those whose send fails, and passes a cancellation on to its
 * caller instead.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

// The hub is built from the executor of io, so io has to be declared first; it is then also
// destroyed last.
class HubTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Hub hub{io.get_executor(), std::nullopt};
};

TEST_F(HubTest, ConstructionWithoutStateFile) {
  EXPECT_FALSE(hub.state_file);
  EXPECT_FALSE(hub.library_file);
  EXPECT_TRUE(hub.clients.empty());
  EXPECT_TRUE(hub.browsers.empty());
  EXPECT_TRUE(hub.library.empty());
  EXPECT_TRUE(hub._save_task.done());
  EXPECT_TRUE(hub._watchdog.done());
}

// Only the directory comes from the state file, the name is fixed. A bare "state.json" has no
// directory and gives a bare "library.json".
TEST(HubFiles, LibraryFileLiesBesideTheStateFile) {
  asio::io_context io;
  TempDir dir;
  Hub hub(io.get_executor(), dir / "other-name.dat");
  EXPECT_EQ(*hub.library_file, dir / "library.json");
  Hub relative(io.get_executor(), std::filesystem::path("state.json"));
  EXPECT_EQ(*relative.library_file, std::filesystem::path("library.json"));
}

TEST_F(HubTest, SnapshotListsEveryAppInTableOrder) {
  EXPECT_EQ(hub.snapshot_text(), R"({"type": "state", "server_version": "0.22.0", "clients": []})");
  EXPECT_EQ(json::dump(hub.snapshot()), hub.snapshot_text());
  // "b" joins before "a" to show that the list follows the order of insertion, not the ids. The
  // second app gets no connection and so is listed as offline.
  connect_app(hub, "b", FakeConnection::make());
  connect_app(hub, "a");
  json::Value snap = parse(hub.snapshot_text());
  const json::Array& list = snap.find("clients")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("id")->as_string(), "b");
  EXPECT_EQ(list[0].find("online")->as_bool(), true);
  EXPECT_EQ(list[1].find("id")->as_string(), "a");
  EXPECT_EQ(list[1].find("online")->as_bool(), false);
  EXPECT_EQ(json::dump(hub.snapshot()), hub.snapshot_text());
}

TEST_F(HubTest, BroadcastWithoutBrowsersSendsNothing) {
  run(io, hub.broadcast(parse(R"({"type": "x"})")));
  EXPECT_TRUE(hub.browsers.empty());
}

TEST_F(HubTest, BroadcastDropsTheFailingBrowserOnly) {
  FakePtr a = FakeConnection::make(), bad = FakeConnection::make(), c = FakeConnection::make();
  bad->fail_sends = true;
  hub.browsers = {a, bad, c};
  run(io, hub.broadcast(parse(R"({"type": "client", "v": "\u00fc"})")));
  EXPECT_EQ(a->frames, std::vector<std::string>{R"({"type": "client", "v": "\u00fc"})"});
  EXPECT_EQ(c->frames, a->frames);
  EXPECT_EQ(hub.browsers.size(), 2u);
  EXPECT_FALSE(hub.browsers.count(bad));
  // The failed browser is only taken out of the set, not closed. The second broadcast then leaves
  // its count of attempts at 1.
  EXPECT_TRUE(bad->closes.empty());
  run(io, hub.broadcast(parse(R"({"type": "y"})")));
  EXPECT_EQ(bad->sends_attempted, 1u);
  EXPECT_EQ(a->frames.size(), 2u);
}

TEST_F(HubTest, BroadcastWalksTheSetAsItWasAtTheStart) {
  FakePtr slow = FakeConnection::make(), other = FakeConnection::make(), late = FakeConnection::make();
  slow->block();
  other->block();
  hub.browsers = {slow, other};
  bool done = false;
  // Blocked sends wait on a timer that never expires by itself, so the loop runs for a limited
  // time and the broadcast is still suspended when the set is changed below.
  asio::co_spawn(io, hub.broadcast_text(make_text("m")), [&](std::exception_ptr) { done = true; });
  run_for(io, 0.02);
  ASSERT_FALSE(done);
  // Joins during the fan-out: not sent to. Leaves during it: still sent to,
  // and its failure then removes nothing.
  hub.browsers.insert(late);
  hub.browsers.erase(other);
  // The fake looks at this flag after its wait, so the send fails even if it is already waiting.
  other->fail_sends = true;
  slow->unblock();
  other->unblock();
  run_for(io, 0.05);
  ASSERT_TRUE(done);
  EXPECT_EQ(slow->frames.size(), 1u);
  EXPECT_EQ(other->sends_attempted, 1u);
  EXPECT_TRUE(late->frames.empty());
  EXPECT_EQ(hub.browsers.size(), 2u);
}

// An aborted operation means that the broadcast itself was cancelled, not that the peer has gone,
// so the error reaches the caller and the browser stays in the set.
TEST_F(HubTest, CancelledSendRemovesNothing) {
  FakePtr a = FakeConnection::make();
  a->cancel_sends = true;
  hub.browsers = {a};
  EXPECT_THROW(run(io, hub.broadcast_text(make_text("m"))), boost::system::system_error);
  EXPECT_EQ(hub.browsers.size(), 1u);
}

}  // namespace
}  // namespace vasmid::hub
