/*
 * Drives the saving and loading of state.json and library.json in a temporary directory. A save
 * request starts a delay on the io loop; when it ends, the hub takes its records as text and hands
 * them to a writer thread, which fills a .tmp sibling before the real file changes. The tests
 * therefore turn the loop by hand and then wait for the writer, or hold that thread at a gate to
 * fix the order of events. The loading tests put files in place first and then build a hub,
 * because the constructor reads them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hub/files.hpp"
#include "hub/protocol.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The hub is told only the state path; the tests expect the library beside it as library.json. dir
// is declared first and so is destroyed last, after the loop and after any hub a test declares
// below its Env.
struct Env {
  TempDir dir;
  asio::io_context io;
  fs::path state = dir / "state.json";
  fs::path library = dir / "library.json";

  std::unique_ptr<Hub> make_hub(double delay_s = 0.05) {
    auto hub = std::make_unique<Hub>(io.get_executor(), state);
    hub->state_save_delay_s = delay_s;
    hub->library_save_delay_s = delay_s;
    return hub;
  }

  // Lets the loop run, then waits for the writes it handed to the writer
  // thread, and logs their failures.
  void settle(Hub& hub, double seconds) {
    // Three steps in this order: the delays run out and hand over their writes, the writer
    // finishes them, and a last poll runs the handlers the writer posted back. Without restart()
    // that poll could return at once, since an io_context that ran out of work stays stopped.
    run_for(io, seconds);
    hub.wait_for_writes();
    io.restart();
    io.poll();
  }
};

// Holds the hub's writer thread before each write until opened, and keeps what
// the file held when each write reached it. Opens when it goes, so that a
// failed test never leaves the writer waiting.
class WriterGate {
 public:
  explicit WriterGate(Hub& hub) {
    // The hook holds its own share of the state, so it stays valid in a hub that outlives the
    // gate. In these tests the gate is declared after the hub and is destroyed first.
    hub.before_write = [s = state_](const fs::path& file) {
      std::unique_lock lock(s->mutex);
      // Recorded before the wait, so reached(1) turns true while the write is still held and the
      // file untouched. There is one writer thread, so a closed gate never shows more than one
      // write.
      s->seen.push_back(fs::exists(file) ? read_file(file) : "(none)");
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->open; });
    };
  }
  ~WriterGate() { open(); }

  void open() {
    std::lock_guard lock(state_->mutex);
    // The gate does not close again: writes that come later are still recorded but pass without
    // waiting.
    state_->open = true;
    state_->changed.notify_all();
  }
  // Waits (at most 5 s) until n writes have reached the gate.
  bool reached(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    // False means the time ran out. Tests assert on it, so a write that never starts ends the test
    // instead of hanging it.
    return state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->seen.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The full state text for one offline app "a" without runs. last_seen is passed as text, so the
// number's exact spelling is part of the comparison.
std::string state_with_last_seen(const char* last_seen) {
  return std::string(R"({"clients": [{"id": "a", "name": "a", "online": false, "last_seen": )") + last_seen +
         R"(, "version": "", "language": "en", "usage": {}, "runs": []}]})";
}

// Only the last extension gives way, so a.b.c becomes a.b.tmp. A name that merely starts with a
// dot has no extension for fs::path, so .hidden gains one.
TEST(Files, TempSibling) {
  struct Case {
    const char* file;
    const char* tmp;
  } cases[] = {{"/d/state.json", "/d/state.tmp"},
               {"/d/state", "/d/state.tmp"},
               {"/d/a.b.c", "/d/a.b.tmp"},
               {"/d/.hidden", "/d/.hidden.tmp"}};
  for (const Case& c : cases) EXPECT_EQ(temp_sibling(c.file), fs::path(c.tmp)) << c.file;
}

TEST(Files, BigFileReadInPartsReadsAsWritten) {
  // Past the size from which it is read in parts side by side, of a length
  // that does not divide into them, every byte telling its place.
  TempDir dir;
  std::string text((std::size_t{64} << 20) + 13, '\0');
  // Neighbouring bytes differ by 7 letters, and the cycle shifts by one more letter every 4099
  // bytes: index 0 gives 'a', 1 gives 'h', 4099 gives 'q' where the plain cycle would give 'p'.
  // Parts that were swapped or read from a wrong offset would therefore show.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  replace_file(dir / "big", text);
  FileText file(dir / "big");
  // Compared as a bool, because EXPECT_EQ would print both texts of 64 MiB on a failure.
  EXPECT_TRUE(file.text() == text);
}

TEST(Save, HubWithoutStateFileWritesNothing) {
  TempDir dir;
  asio::io_context io;
  const fs::path cwd = fs::current_path();
  // With the empty directory as the working directory, even a file written under a relative name
  // would be noticed.
  fs::current_path(dir.path());
  Hub hub(io.get_executor(), std::nullopt);
  for (int i = 0; i < 3; ++i) hub.schedule_save();
  hub.library.set("a", parse(R"({"uid": "a", "kind": "agent"})"));
  hub.schedule_library_save();
  // Done straight after the request: without a state file no delay is started at all, for the
  // library either.
  EXPECT_TRUE(hub._save_task.done());
  EXPECT_TRUE(hub._library_task.done());
  run_for(io, 0.05);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  fs::current_path(cwd);
}

TEST(Save, BurstGivesOneWriteShowingTheMomentOfWriting) {
  Env env;
  auto hub = env.make_hub(0.1);
  ClientPtr a = connect_app(*hub, "a");
  for (int i = 0; i < 10; ++i) hub->schedule_save();
  a->last_seen = 12.5;  // a change after the requests still shows
  env.settle(*hub, 0.05);
  EXPECT_FALSE(fs::exists(env.state));
  // 0.15 s in total, past the delay of 0.1 s. The ten requests did not push the write back, and
  // the text was taken when the delay ended, hence the 12.5.
  env.settle(*hub, 0.1);
  ASSERT_TRUE(fs::exists(env.state));
  EXPECT_EQ(read_file(env.state),
            R"({"clients": [{"id": "a", "name": "a", "online": false, "last_seen": 12.5, "version": "", )"
            R"("language": "en", "usage": {}, "runs": []}]})");
  EXPECT_FALSE(fs::exists(env.dir / "state.tmp"));
  // No second write was pending.
  fs::remove(env.state);
  env.settle(*hub, 0.15);
  EXPECT_FALSE(fs::exists(env.state));
  // A request after the write starts a new wait.
  hub->schedule_save();
  env.settle(*hub, 0.03);
  EXPECT_FALSE(fs::exists(env.state));
  env.settle(*hub, 0.15);
  EXPECT_TRUE(fs::exists(env.state));
}

// Leaves the hub's own delays in place and brackets them by running totals: the library is written
// between 0.9 and 1.1 s, the state between 1.9 and 2.4 s.
TEST(Save, RealDelays) {
  Env env;
  Hub hub(env.io.get_executor(), env.state);
  connect_app(hub, "a");
  hub.library.set("u", parse(R"({"uid": "u", "kind": "agent"})"));
  hub.schedule_save();
  hub.schedule_library_save();
  env.settle(hub, 0.9);
  EXPECT_FALSE(fs::exists(env.library));
  env.settle(hub, 0.2);
  EXPECT_EQ(read_file(env.library), R"([{"uid": "u", "kind": "agent"}])");
  EXPECT_FALSE(fs::exists(env.state));
  env.settle(hub, 0.8);  // 1.9 s
  EXPECT_FALSE(fs::exists(env.state));
  env.settle(hub, 0.5);
  EXPECT_TRUE(fs::exists(env.state));
}

TEST(Save, FailedWriteKeepsTheFileAndTheNextRequestRetries) {
  Env env;
  auto hub = env.make_hub(0.01);
  replace_file(env.state, "{\"clients\": []}");
  connect_app(*hub, "a");
  fs::create_directory(env.dir / "state.tmp");  // the sibling cannot be opened for writing
  {
    LogCapture logs;
    hub->schedule_save();
    env.settle(*hub, 0.05);
    // The failure ends the save task as a success would. A task left pending would swallow the
    // next request, and the retry below would not happen.
    EXPECT_TRUE(hub->_save_task.done());
    EXPECT_NE(logs.text().find("error state write failed: cannot create"), std::string::npos) << logs.text();
  }
  // The old content survives because the sibling is created before the real file is touched.
  EXPECT_EQ(read_file(env.state), "{\"clients\": []}");
  fs::remove(env.dir / "state.tmp");
  hub->schedule_save();
  env.settle(*hub, 0.05);
  EXPECT_NE(read_file(env.state).find("\"id\": \"a\""), std::string::npos);
}

TEST(Save, ChangesDuringAWriteReachALaterWriteInOrder) {
  Env env;
  auto hub = env.make_hub(0.02);
  WriterGate gate(*hub);
  ClientPtr a = connect_app(*hub, "a");
  a->last_seen = 1.5;
  hub->schedule_save();
  run_for(env.io, 0.05);
  ASSERT_TRUE(gate.reached(1));
  // The write is under way: a request now starts its own delay, it is not
  // absorbed by the write that already took its snapshot.
  EXPECT_TRUE(hub->_save_task.done());
  a->last_seen = 2.5;
  hub->schedule_save();
  EXPECT_FALSE(hub->_save_task.done());
  run_for(env.io, 0.05);
  // A third snapshot replaces the second while that one waits to start.
  a->last_seen = 3.5;
  hub->schedule_save();
  run_for(env.io, 0.05);
  gate.open();
  env.settle(*hub, 0);
  // Two writes reached the gate, not three. The first found no file, the second found what the
  // first had written (1.5) and carried 3.5; the snapshot with 2.5 was replaced while it waited
  // and was never written.
  EXPECT_EQ(gate.seen(), (std::vector<std::string>{"(none)", state_with_last_seen("1.5")}));
  EXPECT_EQ(read_file(env.state), state_with_last_seen("3.5"));
}

TEST(Save, TheHubsEndWaitsForTheWritesHandedOver) {
  Env env;
  auto hub = env.make_hub(0.01);
  WriterGate gate(*hub);
  connect_app(*hub, "a")->last_seen = 1.5;
  hub->library.set("u", parse(R"({"uid": "u"})"));
  hub->schedule_library_save();
  run_for(env.io, 0.05);
  ASSERT_TRUE(gate.reached(1));  // the library write is under way
  hub->schedule_save();
  run_for(env.io, 0.05);  // the state write waits behind it
  // The hub's destructor waits for the writer, which is held at the gate. Run on this thread ahead
  // of gate.open() it would block for good, so it gets a thread of its own; either order of the
  // two calls then works.
  std::thread stop([&] { hub.reset(); });
  gate.open();
  stop.join();
  EXPECT_EQ(read_file(env.library), R"([{"uid": "u"}])");
  EXPECT_EQ(read_file(env.state), state_with_last_seen("1.5"));
  EXPECT_FALSE(fs::exists(env.dir / "state.tmp"));
  EXPECT_FALSE(fs::exists(env.dir / "library.tmp"));
}

TEST(Save, AWriteThatFailsAsTheHubEndsIsLogged) {
  Env env;
  auto hub = env.make_hub(0.01);
  WriterGate gate(*hub);
  connect_app(*hub, "a");
  fs::create_directory(env.dir / "state.tmp");  // the sibling cannot be opened for writing
  hub->schedule_save();
  run_for(env.io, 0.05);
  ASSERT_TRUE(gate.reached(1));
  LogCapture logs;
  // Nothing turns the loop from here on, so the message cannot come from a handler posted to it.
  // The end of the hub has to log the failure itself.
  gate.open();
  // As at a stop: the loop has stopped turning when the hub ends.
  hub.reset();
  EXPECT_NE(logs.text().find("error state write failed: cannot create"), std::string::npos) << logs.text();
}

TEST(Save, AResetDuringAWriteLeavesNoStateFile) {
  Env env;
  auto hub = env.make_hub(0.01);
  WriterGate gate(*hub);
  connect_app(*hub, "a");
  hub->schedule_save();
  run_for(env.io, 0.05);
  ASSERT_TRUE(gate.reached(1));
  // hub->reset() is the hub's own coroutine, not the hub.reset() of the unique_ptr used above,
  // which destroys the hub. It forgets the one app and returns while the write with the old
  // snapshot is still held at the gate.
  EXPECT_EQ(run(env.io, hub->reset()), 1);
  gate.open();
  env.settle(*hub, 0);
  EXPECT_FALSE(fs::exists(env.state));  // the forgotten app does not come back
}

TEST(Load, LibraryAloneAndDroppedElements) {
  Env env;
  // Elements whose uid is missing, empty or null are dropped one by one. A repeated uid replaces
  // the whole document but keeps its first place, so "a" stays ahead of "b" and loses its kind and
  // x.
  replace_file(env.library, R"([{"uid": "a", "kind": "agent", "x": "\u00e9"}, {"kind": "agent"},
                                {"uid": "", "kind": "agent"}, {"uid": null}, {"uid": "b", "v": 1},
                                {"uid": "a", "v": 2}, {"uid": "b", "v": 3}])");
  auto hub = env.make_hub();
  EXPECT_TRUE(hub->clients().empty());
  EXPECT_EQ(hub->library_text(), R"([{"uid": "a", "v": 2}, {"uid": "b", "v": 3}])");
}

TEST(Load, UnreadableLibraryStillReadsTheState) {
  // Unlike a missing uid, an element that is no object spoils the whole file: the good "a" before
  // the 5 is not kept. The state is read all the same.
  for (const char* text : {R"([{"uid": "a"}, 5])", "{", R"({"uid": "a"})", ""}) {
    SCOPED_TRACE(text);
    Env env;
    replace_file(env.library, text);
    replace_file(env.state, R"({"clients": [{"id": "x", "name": "X"}]})");
    LogCapture logs;
    auto hub = env.make_hub();
    EXPECT_TRUE(hub->library.empty());
    EXPECT_EQ(hub->clients().size(), 1u);
    EXPECT_NE(logs.text().find("error library file unreadable \u2013 starting empty\n"), std::string::npos);
  }
}

// Loading the state is all or nothing: one bad app or run also discards the good app "a" before
// it. A run id must convert to a 64-bit integer, so the text "7.5", null and a number of twenty
// nines fail, as does a runs value of null or a non-empty object.
TEST(Load, UnreadableStateRestoresNoApp) {
  const char* cases[] = {
      R"({"clients": [{"id": "a", "name": "A"}, {"id": "b"}]})",
      R"({"clients": [{"id": "a", "name": "A"}, 5]})",
      R"({"clients": [{"name": "A"}]})",
      R"([])",
      R"({"clients": 5})",
      R"({"clients": [{"id": "a", "name": "A", "runs": [5]}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": [{"title": "no id"}]}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": [{"run_id": "7.5"}]}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": [{"run_id": null}]}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": [{"run_id": 99999999999999999999}]}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": null}]})",
      R"({"clients": [{"id": "a", "name": "A", "runs": {"run_id": 1}}]})",
      R"({"clients": [{"id": "a", "name": "A"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Env env;
    replace_file(env.state, text);
    LogCapture logs;
    auto hub = env.make_hub();
    EXPECT_TRUE(hub->clients().empty());
    EXPECT_NE(logs.text().find("error state file unreadable \u2013 starting empty\n"), std::string::npos);
  }
}

TEST(Load, RestoredAppsAreOfflineWithTheirRuns) {
  Env env;
  replace_file(env.state, R"({"clients": [
      {"id": "a", "name": {"n": 1}, "online": true, "last_seen": 17.25, "version": "9", "language": "de",
       "usage": {"u": 1}, "runs": [{"run_id": "7", "events": [{"e": "\u00e9"}]}, {"run_id": 7.9, "x": 1},
                                   {"run_id": -3, "updated": Infinity, "n": NaN}]},
      {"id": "b", "name": "B"},
      {"id": "a", "name": "A2"}]})");
  auto hub = env.make_hub();
  ASSERT_EQ(hub->clients().size(), 2u);
  const ClientState& a = **hub->clients().find("a");
  EXPECT_EQ(a.name, json::Value("A2"));  // the later element wins, at the first place
  EXPECT_EQ(hub->clients().begin()->first, "a");
  const ClientState& b = **hub->clients().find("b");
  EXPECT_EQ(b.last_seen, 0.0);
  EXPECT_TRUE(b.runs.empty());

  replace_file(env.state, R"({"clients": [
      {"id": "a", "name": "A", "online": true, "last_seen": 17.25, "version": "9", "language": "de",
       "usage": {"u": 1}, "runs": [{"run_id": "7", "events": [{"e": "\u00e9"}]}, {"run_id": 7.9, "x": 1},
                                   {"run_id": -3, "updated": Infinity, "n": NaN}]}]})");
  // The new hub reads the file before the old one is destroyed. The references a and b above point
  // into the old hub's records and must not be used after this line.
  hub = env.make_hub();
  const ClientState& r = **hub->clients().find("a");
  EXPECT_FALSE(r.online);
  EXPECT_EQ(r.ws, nullptr);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(json::dump(r.usage), "{}");
  EXPECT_EQ(r.heartbeat, 0.0);
  EXPECT_FALSE(r.library);
  EXPECT_EQ(r.last_seen, 17.25);
  ASSERT_EQ(r.runs.size(), 2u);
  // The text "7" and the number 7.9 both become key 7, and the later run replaces the earlier one.
  // The record itself keeps run_id as it was given.
  EXPECT_EQ(json::dump(json::Value(*r.runs.find(7))), R"({"run_id": 7.9, "x": 1})");
  EXPECT_EQ(json::dump(json::Value(*r.runs.find(-3))), R"({"run_id": -3, "updated": Infinity, "n": NaN})");
  hub->schedule_save();
  env.settle(*hub, 0.1);
  // Runs are written newest first: -3 with updated Infinity comes before the run that has no
  // updated.
  EXPECT_EQ(read_file(env.state),
            R"({"clients": [{"id": "a", "name": "A", "online": false, "last_seen": 17.25, "version": "", )"
            R"("language": "en", "usage": {}, "runs": [{"run_id": -3, "updated": Infinity, "n": NaN}, )"
            R"({"run_id": 7.9, "x": 1}]}]})");
}

// Counterpart to the unreadable files: an odd last_seen falls back to 0, true counts as 1, and an
// empty object or text passes for an empty run list. Nothing is logged, and the app "b" behind it
// loads too.
TEST(Load, OddLastSeenOrEmptyRunsStillRestoreTheApp) {
  struct Case {
    const char* members;  // after "id" and "name"
    double last_seen;
  } cases[] = {
      {R"("last_seen": "yesterday")", 0.0},
      {R"("last_seen": null)", 0.0},
      {R"("last_seen": true)", 1.0},
      {R"("last_seen": 5, "runs": {})", 5.0},
      {R"("last_seen": 5, "runs": "")", 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Env env;
    replace_file(env.state, std::string(R"({"clients": [{"id": "a", "name": "A", )") + c.members +
                                R"(}, {"id": "b", "name": "B", "runs": [{"run_id": 1}]}]})");
    LogCapture logs;
    auto hub = env.make_hub();
    ASSERT_EQ(hub->clients().size(), 2u);
    EXPECT_EQ((*hub->clients().find("a"))->last_seen, c.last_seen);
    EXPECT_TRUE((*hub->clients().find("a"))->runs.empty());
    EXPECT_EQ((*hub->clients().find("b"))->runs.size(), 1u);
    EXPECT_EQ(logs.text(), "");
  }
}

TEST(Load, AnIdOrUidThatIsNoTextKeepsTheRecordUnderItsTextForm) {
  Env env;
  replace_file(env.state, R"({"clients": [{"id": "a", "name": "A"}, {"id": 7, "name": "Seven"},
                                          {"id": {"k": [1, 2.5]}, "name": "O"}, {"id": true, "name": "T"}]})");
  replace_file(env.library, R"([{"uid": 5, "v": 1}, {"uid": "u", "v": 2}, {"uid": [1], "v": 3},
                                {"uid": 0, "v": 4}, {"uid": "5", "v": 5}])");
  LogCapture logs;
  auto hub = env.make_hub();
  EXPECT_EQ(logs.text(), "");
  std::vector<std::string> ids;
  for (const auto& [id, record] : hub->clients()) ids.push_back(id + "=" + record->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a=a", "7=7", R"({"k": [1, 2.5]}={"k": [1, 2.5]})", "true=true"}));
  // The state is written with the text form of the id ("7"), whereas the library check below shows
  // a document's uid as given ([1] stays a list).
  EXPECT_NE(hub->state_text().find(R"({"id": "7", "name": "Seven")"), std::string::npos);
  // An empty uid is still dropped; the text "5" meets the number 5's place.
  std::vector<std::string> uids;
  for (const auto& [uid, doc] : hub->library) uids.push_back(uid);
  // The number 0 counts as an empty uid, so its document is gone. The later document under the
  // text "5" replaces the one stored for the number 5.
  EXPECT_EQ(uids, (std::vector<std::string>{"5", "u", "[1]"}));
  EXPECT_EQ(hub->library_text(), R"([{"uid": "5", "v": 5}, {"uid": "u", "v": 2}, {"uid": [1], "v": 3}])");
}

TEST(Load, LastSeenIsKeptAsGiven) {
  struct Case {
    const char* members;  // after "id" and "name"
    const char* written;  // in the public view and in state.json
  } cases[] = {
      {"", "0"},
      {R"("last_seen": 1766312345)", "1766312345"},
      {R"("last_seen": 1766312345.5)", "1766312345.5"},
      {R"("last_seen": 17.0)", "17.0"},
      {R"("last_seen": 123456789012345678901234567890)", "123456789012345678901234567890"},
      {R"("last_seen": -0)", "0"},
      {R"("last_seen": "yesterday")", "0"},
      {R"("last_seen": true)", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Env env;
    std::string members = c.members;
    replace_file(env.state, R"({"clients": [{"id": "a", "name": "A")" + (members.empty() ? "" : ", " + members) + "}]}");
    auto hub = env.make_hub();
    // The trailing comma belongs to the search text: without it "1766312345" would also be found
    // in "1766312345.5", and "0" in "0.5".
    const std::string shown = std::string(R"("last_seen": )") + c.written + ", ";
    EXPECT_NE(hub->state_text().find(shown), std::string::npos) << hub->state_text();
    EXPECT_NE(hub->snapshot_text().find(shown), std::string::npos);
    EXPECT_NE(json::dump(hub->clients().begin()->second->public_view()).find(shown), std::string::npos);
  }
}

TEST(Load, BurstOfEventsIsOneWriteAndReloadsByteForByte) {
  Env env;
  // The real delay: the burst must fit inside it even on a slow or busy machine.
  auto hub = env.make_hub(STATE_SAVE_DELAY_S);
  for (const char* id : {"a", "b\u00fc"}) {
    ClientPtr c = connect_app(*hub, id);
    c->last_seen = 1766312345.123456;
    c->name = json::Value("N\U0001F600");
  }
  ClientPtr a = *hub->clients().find("a");
  ClientPtr b = *hub->clients().find("b\u00fc");
  for (int i = 0; i < 1000; ++i) {
    // Odd i go to a and even i to b, spread over run ids 1 to 7. That is about 71 events per run,
    // well below the limit at which old ones are dropped, so the reload has to bring back every
    // event.
    const ClientPtr& c = i % 2 ? a : b;
    const std::string msg = R"({"type": "event", "run": {"run_id": )" + std::to_string(i % 7 + 1) +
                            R"(, "updated": )" + std::to_string(i) + R"(, "t": "x\ty"}, "event": {"i": )" +
                            std::to_string(i) + R"(, "f": 0.1, "big": 123456789012345678901234567890}})";
    run(env.io, client_message(*hub, c, parse(msg)));
  }
  EXPECT_FALSE(fs::exists(env.state));
  env.settle(*hub, STATE_SAVE_DELAY_S + 0.5);
  ASSERT_TRUE(fs::exists(env.state));
  const std::string written = read_file(env.state);
  fs::remove(env.state);
  env.settle(*hub, STATE_SAVE_DELAY_S + 0.2);
  EXPECT_FALSE(fs::exists(env.state));  // exactly one write

  // The file was removed to prove that no second write came, so it is put back for the new hub to
  // read.
  replace_file(env.state, written);
  auto reloaded = env.make_hub();
  EXPECT_EQ(reloaded->snapshot_text(), hub->snapshot_text());
  EXPECT_EQ(reloaded->state_text(), written);
  // Ids and names with non-ASCII characters, and the tab in t, must be written as escapes, which
  // leaves nothing but printable ASCII in the file.
  for (char ch : written) ASSERT_TRUE(ch >= 0x20 && ch <= 0x7e);
}

TEST(Load, RestartKeepsAppsWhoseRunsOnlyAnEventNamed) {
  Env env;
  auto hub = env.make_hub(0.01);
  ClientPtr a = connect_app(*hub, "a");
  ClientPtr b = connect_app(*hub, "b");
  // Three ways to name a run: by the event alone, by the event because the run's own id is empty,
  // and by the run. A stored run without an id would make the whole state unreadable, so the saved
  // text has to supply the ids 5 and 6 that the live records lack.
  run(env.io, client_message(*hub, a, parse(R"({"type": "event", "event": {"run_id": 5, "k": 1}})")));
  run(env.io, client_message(*hub, a, parse(R"({"type": "event", "run": {"run_id": ""}, "event": {"run_id": 6}})")));
  run(env.io, client_message(*hub, b, parse(R"({"type": "event", "run": {"run_id": 8}, "event": {}})")));
  EXPECT_FALSE(a->runs.find(5)->contains("run_id"));  // the live record is left as it is
  env.settle(*hub, 0.05);
  auto restarted = env.make_hub();
  ASSERT_EQ(restarted->clients().size(), 2u);
  const ClientState& ra = **restarted->clients().find("a");
  ASSERT_EQ(ra.runs.size(), 2u);
  EXPECT_EQ(json::dump(json::Value(*ra.runs.find(5))), R"({"events": [{"run_id": 5, "k": 1}], "run_id": 5})");
  EXPECT_EQ(json::dump(json::Value(*ra.runs.find(6))), R"({"events": [{"run_id": 6}], "run_id": 6})");
}

TEST(Load, ExistenceTestFailureEndsConstruction) {
  Env env;
  // A name longer than the file system allows makes the test itself fail.
  asio::io_context io;
  // A file with bad content is logged and gives an empty hub; an error from the file system while
  // asking whether the file exists leaves the constructor as an exception.
  EXPECT_THROW(Hub(io.get_executor(), env.dir / std::string(300, 'n')), fs::filesystem_error);
}

}  // namespace
}  // namespace vasmid::hub
