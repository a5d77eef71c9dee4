/*
 * Drives a hub with fake transports to check what browsers receive and when they are dropped.
 * Joining queues a snapshot for the browser and broadcasts are queued behind it; the frames reach
 * the fakes only when the io context runs, so the tests control the interleaving by choosing when
 * to call run_for. Blocking a fake holds its write in flight and lets frames pile up. The
 * remaining tests cover a new hub's empty state and the snapshot's content.
 */
#include <gtest/gtest.h>

#include "hub/protocol.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

class HubTest : public ::testing::Test {
 protected:
  // Has to be declared before the hub, which takes its executor on construction and, as the later
  // member, is destroyed first.
  asio::io_context io;
  Hub hub{io.get_executor(), std::nullopt};
};

TEST_F(HubTest, ConstructionWithoutStateFile) {
  EXPECT_FALSE(hub.state_file);
  EXPECT_FALSE(hub.library_file);
  EXPECT_TRUE(hub.clients().empty());
  EXPECT_TRUE(hub.browsers().empty());
  EXPECT_TRUE(hub.library.empty());
  EXPECT_TRUE(hub._save_task.done());
  EXPECT_TRUE(hub._watchdog.done());
}

// Only the directory of the state file counts, not its name. A bare relative name has no directory
// part, so the result is a bare name as well.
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
  // "b" connects before "a" so that table order differs from alphabetical order. Only "b" gets a
  // transport, which is why "a" is listed but not online.
  connect_app(hub, "b", FakeTransport::make());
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
  hub.broadcast_text(make_text(json::dump(parse(R"({"type": "x"})"))));
  EXPECT_TRUE(hub.browsers().empty());
}

TEST_F(HubTest, BroadcastDropsTheFailedBrowserOnly) {
  FakePtr a = FakeTransport::make(), bad = FakeTransport::make(), c = FakeTransport::make();
  bad->fail_sends = true;  // its snapshot's write fails the connection
  const PeerPtr bad_conn = join_browser(hub, bad);
  join_browser(hub, a);
  join_browser(hub, c);
  // Gives the writers their turn: the snapshots go out, and the failing one removes its browser
  // before the first broadcast.
  run_for(io, 0.01);
  hub.broadcast_text(make_text(json::dump(parse(R"({"type": "client", "v": "\u00fc"})"))));
  run_for(io, 0.01);
  // Index 0 is the snapshot, so the first broadcast is found at index 1.
  EXPECT_EQ(a->frames.at(1), R"({"type": "client", "v": "\u00fc"})");
  EXPECT_EQ(c->frames, a->frames);
  EXPECT_EQ(hub.browsers().size(), 2u);
  EXPECT_FALSE(hub.browsers().count(bad_conn));
  EXPECT_TRUE(bad->closes.empty());
  hub.broadcast_text(make_text(json::dump(parse(R"({"type": "y"})"))));
  run_for(io, 0.01);
  // The single attempt was the snapshot; neither broadcast was tried on the dropped browser.
  EXPECT_EQ(bad->sends_attempted, 1u);
  EXPECT_EQ(a->frames.size(), 3u);
}

TEST_F(HubTest, ABrowserThatStopsReadingHoldsUpNobody) {
  FakePtr stuck = FakeTransport::make(), other = FakeTransport::make();
  stuck->block();
  join_browser(hub, stuck);
  join_browser(hub, other);
  for (int i = 0; i < 3; ++i) hub.broadcast_text(make_text("m" + std::to_string(i)));
  run_for(io, 0.01);
  // The snapshot and three broadcasts make four frames, delivered although the other browser has
  // not finished a single write.
  EXPECT_EQ(other->frames.size(), 4u);
  EXPECT_TRUE(stuck->frames.empty());
  EXPECT_EQ(hub.browsers().size(), 2u) << "within the bounds it stays";
}

TEST_F(HubTest, SnapshotIsABrowsersFirstFrameThenBroadcastsInOrder) {
  // Producers on both sides of the join: apps' messages, a reset's state.
  FakePtr early = FakeTransport::make(), late = FakeTransport::make();
  early->block();
  // The snapshot is fixed at the moment of joining, not when it is sent. This browser therefore
  // sees an empty client list although "a" connects before its first frame goes out, while the
  // later one sees one client and never gets "1".
  join_browser(hub, early);
  hub.broadcast_text(make_text("1"));
  connect_app(hub, "a", FakeTransport::make());
  join_browser(hub, late);
  hub.broadcast_text(make_text("2"));
  // Running the message also lets the writers start. The early one picks up its snapshot, "1" and
  // "2" together and blocks, so the usage frame has to wait for a later write.
  run(io, client_message(hub, hub.client("a"), parse(R"({"type": "usage", "usage": {"n": 3}})")));
  early->unblock();
  run_for(io, 0.01);
  const std::string empty = R"({"type": "state", "server_version": "0.22.0", "clients": []})";
  const std::string usage = R"({"type": "usage", "client_id": "a", "usage": {"n": 3}})";
  EXPECT_EQ(early->frames, (std::vector<std::string>{empty, "1", "2", usage}));
  ASSERT_EQ(late->frames.size(), 3u);
  EXPECT_EQ(parse(late->frames[0]).find("type")->as_string(), "state");
  EXPECT_EQ(parse(late->frames[0]).find("clients")->as_array().size(), 1u);
  EXPECT_EQ(late->frames[1], "2");
  EXPECT_EQ(late->frames[2], usage);
  // What was queued before the writer's first turn went out in one write.
  EXPECT_EQ(early->batches.at(0), 3u);
}

TEST_F(HubTest, BrowserThatLeavesWithFramesQueuedIsForgotten) {
  FakePtr gone = FakeTransport::make();
  gone->block();
  const PeerPtr conn = join_browser(hub, gone);
  run_for(io, 0.01);  // the snapshot is in flight
  hub.broadcast_text(make_text("m"));
  // Leaving closes the connection at once, yet the blocked write still holds its frame; only "m",
  // which is behind it in the queue, can be discarded.
  hub.leave_browser(conn);
  EXPECT_TRUE(hub.browsers().empty());
  EXPECT_FALSE(conn->is_open());
  EXPECT_THROW(conn->send(make_text("late")), ConnectionClosed);
  gone->unblock();
  run_for(io, 0.01);
  EXPECT_EQ(gone->frames.size(), 1u) << "the write in flight ends; the queued frame is dropped";
  EXPECT_EQ(conn.use_count(), 1) << "no writer holds it any more";
}

}  // namespace
}  // namespace vasmid::hub
