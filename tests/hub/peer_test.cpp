// The send queue of one peer: bounds, closing, waiting for the queue to drain.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

// The peer behind stuck takes no frame until it is unblocked, so what is sent to it piles up in
// its queue. io stands before hub because the hub is built on its executor.
struct Env {
  asio::io_context io;
  Hub hub{io.get_executor(), std::nullopt};
  double now = 100.0;
  FakePtr stuck = FakeTransport::make();

  Env() {
    hub.send_limits.max_queued_bytes = 1000;
    hub.send_limits.max_wait_s = 10.0;
    // The clock is a number the tests move by hand, so a 10 s wait costs no real time. The lambda
    // holds this, so an Env must stay where it was built.
    hub.send_limits.clock = [this] { return now; };
    stuck->block();
  }
};

TEST(SendQueue, PeerTooFarBehindIsClosedWith1013AndLeavesTheSet) {
  struct Case {
    const char* name;
    double later_s;          // when the broadcasts come
    int broadcasts;          // of 200 bytes each
    int taken;               // hand-overs that succeed; -1: all, and it stays
    std::string reason;
  } cases[] = {
      {"bytes behind the frame in flight", 0.0, 3, 2, "(660 bytes waiting)"},
      {"a frame waited too long", 10.5, 1, 0, "(a frame waited 10.5 s)"},
      {"at both limits", 10.0, 2, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    LogCapture logs;
    env.hub.send_limits.max_queued_bytes = 500;
    FakePtr healthy = FakeTransport::make();
    join_browser(env.hub, healthy);
    const PeerPtr conn = env.hub.peer(env.stuck, "browser");
    // A first frame far over the limit goes through; the snapshot of an empty
    // hub (60 bytes) queues behind it.
    conn->send(make_text(std::string(5000, ' ')));
    // Puts the 5000-byte frame in flight, where it no longer counts. After that the queue holds
    // the 60-byte snapshot plus 200 per broadcast: 260, 460, then 660, which is over 500 and
    // closes the peer on the third.
    run_for(env.io, 0.01);
    env.hub.join_browser(conn);
    env.now += c.later_s;
    int taken = 0;
    for (int i = 0; i < c.broadcasts; ++i) {
      env.hub.broadcast_text(make_text(std::string(200, 'x')));
      // Read right after each broadcast, so the one that closes the peer is not counted.
      if (env.hub.browsers().count(conn)) ++taken;
    }
    run_for(env.io, 0.01);
    EXPECT_EQ(healthy->frames.size(), 1u + c.broadcasts) << "the others keep receiving";
    // With 10.0 s and 460 bytes the peer stays: a wait equal to the limit still passes, while 10.5
    // s does not.
    if (c.taken < 0) {
      EXPECT_TRUE(env.hub.browsers().count(conn));
      EXPECT_TRUE(env.stuck->closes.empty());
      continue;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_FALSE(env.hub.browsers().count(conn));
    EXPECT_EQ(env.stuck->closes, std::vector<std::optional<int>>{TRY_AGAIN_LATER});
    EXPECT_THROW(conn->send(make_text("x")), ConnectionClosed);
    const std::string lines = logs.text();
    EXPECT_NE(lines.find("warning browser 192.0.2.7 fell behind " + c.reason + " \u2013 closed with 1013\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("fell behind"), lines.rfind("fell behind")) << "one line";
  }
}

TEST(SendQueue, FlushedWaitsForTheWritesAndFailsWithTheConnection) {
  Env env;
  const PeerPtr conn = env.hub.peer(env.stuck, "app");
  conn->send(make_text("a"));
  bool flushed = false;
  // Turns true only if the wait ends without an exception, so a failed wait cannot pass for a
  // flush.
  asio::co_spawn(env.io, conn->flushed(), [&](std::exception_ptr e) { flushed = !e; });
  run_for(env.io, 0.01);
  EXPECT_FALSE(flushed);
  env.stuck->unblock();
  run_for(env.io, 0.01);
  EXPECT_TRUE(flushed);

  env.stuck->block();
  conn->send(make_text("b"));
  std::exception_ptr failure;
  asio::co_spawn(env.io, conn->flushed(), [&](std::exception_ptr e) { failure = e; });
  run_for(env.io, 0.01);
  // The second wait is already suspended here, so the close has to wake it with an error rather
  // than leave it hanging.
  asio::co_spawn(env.io, conn->close(4000), asio::detached);
  run_for(env.io, 0.01);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), ConnectionClosed);
}

}  // namespace
}  // namespace vasmid::hub
