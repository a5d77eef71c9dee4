/*
 * Checks how the hub and its apps exchange library documents. An app's index is compared with the
 * stored documents by "updated": the hub sends what it has newer and asks for what the app has
 * newer. A put stores the newer documents and forwards them to other connected apps that have sent
 * an index before. Both directions split their documents into messages by text length, so many
 * tests build documents of an exact size. The order of steps on failure matters too: what was
 * accepted stays, but nothing is forwarded.
 */
#include <gtest/gtest.h>

#include <map>

#include "hub/library.hpp"
#include "hub/protocol.hpp"
#include "support.hpp"

namespace vasmid::hub {
namespace {

using namespace testing;

// A document whose JSON text is exactly `length` characters long.
json::Value doc_of_length(const std::string& uid, std::size_t length) {
  // The text is measured with an empty "pad" first and then filled up; each 'x' needs no escaping
  // and adds exactly one character. With uid "a" the base is 55 characters, so a length of 100
  // takes 45 of them. The length must not be below the base, as the unsigned subtraction would
  // wrap around.
  json::Object doc;
  doc.append_new("uid", uid);
  doc.append_new("kind", "memory");
  doc.append_new("updated", 1);
  doc.append_new("pad", "");
  const std::size_t base = json::dump(json::Value(doc)).size();
  doc.set("pad", std::string(length - base, 'x'));
  json::Value v(std::move(doc));
  EXPECT_EQ(json::dump(v).size(), length);
  return v;
}

std::vector<std::size_t> batch_sizes(const json::Array& docs) {
  std::vector<std::size_t> sizes;
  for (const json::Array& batch : chunks(docs)) sizes.push_back(batch.size());
  return sizes;
}

// Two documents of half the limit share a batch, and one character more moves the second into a
// batch of its own. A document longer than the limit is neither dropped nor cut but travels alone.
// No documents give no batches, so the answer to an index of an empty library, which is still
// sent, needs its own handling.
TEST(Library, ChunkBoundaries) {
  const std::size_t half = LIBRARY_CHUNK / 2;
  EXPECT_TRUE(chunks(json::Array{}).empty());
  EXPECT_EQ(batch_sizes({doc_of_length("a", half), doc_of_length("b", half)}), std::vector<std::size_t>{2});
  EXPECT_EQ(batch_sizes({doc_of_length("a", half), doc_of_length("b", half + 1)}), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(batch_sizes({doc_of_length("s", 100), doc_of_length("big", LIBRARY_CHUNK + 1), doc_of_length("t", 100)}),
            (std::vector<std::size_t>{1, 1, 1}));
}

// The member order is the order of construction: the hub needs the directory and the io context,
// and the app needs the hub and its transport. Destruction runs the other way, so the directory
// outlives the hub that refers to it.
struct Env {
  TempDir dir;
  asio::io_context io;
  Hub hub{io.get_executor(), dir / "state.json"};
  FakePtr ws = FakeTransport::make();
  ClientPtr app = connect_app(hub, "app", ws);

  // Writes straight into the table, past the checks of library_put, so a test can start from any
  // stored state without a save or a forward.
  void store(const char* doc) {
    json::Value v = parse(doc);
    hub.library.set(v.find("uid")->as_string(), v);
  }
  void index(const std::string& items) { run(io, library_index(hub, app, parse(items))); }
  void put(ClientPtr from, const std::string& docs) { run(io, library_put(hub, from, parse(docs))); }
  std::vector<std::string> uids_in_library() const {
    std::vector<std::string> out;
    for (const auto& [uid, doc] : hub.library) out.push_back(uid);
    return out;
  }
};

TEST(Library, AnswerAndForwardSplitAtTheChunkBoundary) {
  const std::size_t half = LIBRARY_CHUNK / 2;
  struct Case {
    std::size_t second;     // length of the second document's text
    std::size_t messages;   // per answer and per forward
  } cases[] = {{half, 1}, {half + 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    Env env;
    json::Array docs{doc_of_length("a", half), doc_of_length("b", c.second)};
    for (const json::Value& d : docs) env.hub.library.set(d.find("uid")->as_string(), d);
    // Besides producing the answer, the index marks the app as taking part in the library; without
    // it the put below would not be forwarded to this app.
    env.index("{}");
    EXPECT_EQ(env.ws->frames.size(), c.messages);
    env.ws->frames.clear();
    // Emptied so that the same documents count as new when the other app offers them; otherwise
    // they would not be newer and nothing would be forwarded.
    env.hub.library.clear();
    ClientPtr other = connect_app(env.hub, "other", FakeTransport::make());
    env.put(other, json::dump(json::Value(docs)));
    EXPECT_EQ(env.ws->frames.size(), c.messages);
  }
}

TEST(Library, IndexOfAnEmptyLibrary) {
  Env env;
  env.index("{}");
  EXPECT_TRUE(env.app->library);
  EXPECT_EQ(env.ws->frames, std::vector<std::string>{R"({"type": "library_docs", "docs": [], "want": [], "total": 0})"});
}

// A document is sent if its stored "updated" is above the app's, and wanted if the app's is above
// the stored one; an entry missing on either side counts as -1. Document "b" has no "updated": for
// sending it counts as 0, for wanting as -1. An app value of 0 therefore sends nothing but asks
// for "b", and -1 does the reverse. Numbers in text form are compared by value, so "3.5" beats 3
// and "5" equals 5.
TEST(Library, IndexAnswers) {
  struct Case {
    const char* items;
    const char* docs;  // uids sent, in table order
    const char* want;
  } cases[] = {
      {"{}", R"(["a", "b", "d"])", "[]"},
      {R"({"a": 5, "b": 0, "d": 3})", "[]", R"(["b"])"},  // b: stored without "updated" counts -1 here
      {R"({"a": 4, "b": -1, "d": "3.5"})", R"(["a", "b"])", R"(["d"])"},
      {R"({"a": null, "new": 0, "z": -1, "c": -0.5})", R"(["a", "b", "d"])", R"(["new", "c"])"},
      {R"({"a": "5", "x": "1e2", "b": true})", R"(["d"])", R"(["x", "b"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    Env env;
    env.store(R"({"uid": "a", "kind": "agent", "updated": 5})");
    env.store(R"({"uid": "b", "kind": "agent"})");
    // Stored at -1, the same as an unknown document, so it is not sent even to an app that doesn't
    // list it. The app's -0.5 is enough to have it wanted.
    env.store(R"({"uid": "c", "kind": "agent", "updated": -1})");
    env.store(R"({"uid": "d", "kind": "agent", "updated": 3})");
    env.index(c.items);
    ASSERT_EQ(env.ws->frames.size(), 1u);
    json::Value msg = parse(env.ws->frames[0]);
    std::string uids = "[";
    for (const json::Value& d : msg.find("docs")->as_array()) {
      if (uids.size() > 1) uids += ", ";
      uids += json::dump(*d.find("uid"));
    }
    uids += "]";
    EXPECT_EQ(uids, c.docs);
    EXPECT_EQ(json::dump(*msg.find("want")), c.want);
    EXPECT_EQ(msg.find("total")->as_int(), static_cast<std::int64_t>(msg.find("docs")->as_array().size()));
  }
}

// The app is marked as taking part before its items are read, so the mark stays even if reading
// them fails. The answer is sent only after the comparison has succeeded, hence no partial frames.
TEST(Library, IndexFailuresAndMissingConnection) {
  for (const char* items : {R"({"a": "x"})", "[1]", R"("abc")", R"({"a": [1]})"}) {
    SCOPED_TRACE(items);
    Env env;
    EXPECT_ANY_THROW(env.index(items));
    EXPECT_TRUE(env.app->library);
    EXPECT_TRUE(env.ws->frames.empty());
  }
  Env env;
  env.app->ws = nullptr;
  env.index("{}");
  EXPECT_TRUE(env.app->library);
  EXPECT_TRUE(env.ws->frames.empty());
}

TEST(Library, LargeAnswerComesInBatches) {
  Env env;
  // At a fortieth of the limit each, 40 documents fill a batch, so 100 of them go out as 40, 40
  // and 20.
  for (int i = 0; i < 100; ++i) {
    json::Value d = doc_of_length("d" + std::to_string(i), LIBRARY_CHUNK / 40);
    env.hub.library.set(d.find("uid")->as_string(), d);
  }
  env.index(R"({"unknown": 1})");
  ASSERT_EQ(env.ws->frames.size(), 3u);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    json::Value msg = parse(env.ws->frames[i]);
    EXPECT_EQ(msg.find("total")->as_int(), 100);
    // The wanted uids go with the first message only, so the app isn't asked for them again with
    // each batch; the total is repeated in all three.
    EXPECT_EQ(json::dump(*msg.find("want")), i == 0 ? R"(["unknown"])" : "[]");
    sent += msg.find("docs")->as_array().size();
  }
  EXPECT_EQ(sent, 100u);
  // A connection gone between two messages fails the answer.
  env.ws->fail_after = static_cast<long>(env.ws->frames_sent) + 1;
  EXPECT_ANY_THROW(env.index("{}"));
  EXPECT_EQ(env.ws->frames.size(), 4u);
}

// The expected column lists uids only, so a replaced document shows no change there; the check
// after the table looks at the content. The kind is case-sensitive, and an entry without a kind,
// with a uid that isn't text or that isn't an object is skipped without failing the call. An empty
// uid is a valid key. An object or a text in place of the list stores nothing, whereas a number
// fails, as tested further below.
TEST(Library, PutAcceptsOnlyNewerWellFormedDocuments) {
  struct Case {
    const char* docs;
    const char* library;  // uids afterwards
  } cases[] = {
      {R"([{"uid": "n", "kind": "agent"}])", R"(["s0", "sx", "n"])"},
      {R"([{"uid": "s0", "kind": "agent", "updated": 0}])", R"(["s0", "sx"])"},
      {R"([{"uid": "s0", "kind": "agent", "updated": 0.5}])", R"(["s0", "sx"])"},
      {R"([{"uid": "sx", "kind": "agent"}])", R"(["s0", "sx"])"},
      {R"([{"uid": "a", "kind": "Agent"}, {"uid": "b"}, {"uid": 5, "kind": "memory"}, 7, "x"])", R"(["s0", "sx"])"},
      {R"([{"uid": "", "kind": "dbentry", "updated": 1}])", R"(["s0", "sx", ""])"},
      {R"({"uid": "o", "kind": "agent"})", R"(["s0", "sx"])"},
      {R"("text")", R"(["s0", "sx"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docs);
    Env env;
    env.store(R"({"uid": "s0", "kind": "agent", "updated": 0})");
    env.store(R"({"uid": "sx", "kind": "agent"})");
    env.put(env.app, c.docs);
    std::string uids = "[";
    for (const std::string& u : env.uids_in_library()) {
      if (uids.size() > 1) uids += ", ";
      json::dump_string_to(uids, u);
    }
    EXPECT_EQ(uids + "]", c.library);
  }
  // Without "updated" it is offered as 0 and beats a stored document without one (-1), every time.
  Env env;
  env.store(R"({"uid": "sx", "kind": "agent", "v": 1})");
  env.put(env.app, R"([{"uid": "sx", "kind": "agent", "v": 2}])");
  EXPECT_EQ(json::dump(*env.hub.library.find("sx")), R"({"uid": "sx", "kind": "agent", "v": 2})");
  // The put has returned while the save it started is still pending: accepting a document does not
  // wait for the file.
  EXPECT_FALSE(env.hub._library_task.done());
}

TEST(Library, PutForwardsToParticipatingConnectedApps) {
  Env env;
  // The sender is marked as taking part as well, so its empty frame list below shows that it is
  // left out for being the sender.
  env.app->library = true;
  std::map<ClientPtr, FakePtr> transports;
  auto peer = [&](const std::string& id, bool library, bool online, bool has_ws) {
    FakePtr ws = has_ws ? FakeTransport::make() : nullptr;
    ClientPtr c = connect_app(env.hub, id, ws);
    transports[c] = ws;
    c->library = library;
    // Set after connecting so that each peer can miss exactly one condition: "offline", for
    // example, still has a working transport, and "no_ws" counts as online.
    c->online = online;
    return c;
  };
  ClientPtr first = peer("first", true, true, true);
  ClientPtr no_index = peer("no_index", false, true, true);
  ClientPtr offline = peer("offline", true, false, true);
  ClientPtr no_ws = peer("no_ws", true, true, false);
  ClientPtr failing = peer("failing", true, true, true);
  ClientPtr last = peer("last", true, true, true);
  auto fake = [&](const ClientPtr& c) { return transports.at(c); };
  // Its first batch succeeds and the second fails. That must neither fail the put nor keep "last",
  // which was connected after it, from getting both.
  fake(failing)->fail_after = 1;

  // Two batches; the same uid twice, the second newer: both go out, in order.
  json::Array docs{doc_of_length("big", LIBRARY_CHUNK - 10)};
  docs.push_back(parse(R"({"uid": "u", "kind": "process", "updated": 1})"));
  docs.push_back(parse(R"({"uid": "u", "kind": "process", "updated": 2})"));
  // Equal to the version accepted just before it, so it is not newer and is missing from the
  // forwarded batch. Each document is compared with the table as the earlier ones have left it.
  docs.push_back(parse(R"({"uid": "u", "kind": "process", "updated": 2})"));
  run(env.io, library_put(env.hub, env.app, json::Value(docs)));

  EXPECT_TRUE(env.ws->frames.empty());
  ASSERT_EQ(fake(first)->frames.size(), 2u);
  EXPECT_EQ(fake(first)->frames[1],
            R"({"type": "library_docs", "docs": [{"uid": "u", "kind": "process", "updated": 1}, )"
            R"({"uid": "u", "kind": "process", "updated": 2}], "want": []})");
  EXPECT_TRUE(fake(no_index)->frames.empty());
  EXPECT_TRUE(fake(offline)->frames.empty());
  EXPECT_EQ(fake(failing)->frames.size(), 1u);
  EXPECT_EQ(fake(failing)->sends_attempted, 2u);
  EXPECT_EQ(fake(last)->frames, fake(first)->frames);
  EXPECT_EQ(json::dump(*env.hub.library.find("u")), R"({"uid": "u", "kind": "process", "updated": 2})");
}

// In the last input "a" is stored before the text "x" in "b" turns out not to be a number. The
// exception leaves "a" in the table, but comes before both the start of the save and the
// forwarding.
TEST(Library, PutFailuresKeepWhatWasAcceptedButForwardNothing) {
  for (const char* docs : {"5", "true", R"([{"uid": "a", "kind": "agent", "updated": 1},
                                            {"uid": "b", "kind": "agent", "updated": "x"}])"}) {
    SCOPED_TRACE(docs);
    Env env;
    const FakePtr other_ws = FakeTransport::make();
    ClientPtr other = connect_app(env.hub, "other", other_ws);
    other->library = true;
    EXPECT_ANY_THROW(env.put(env.app, docs));
    EXPECT_TRUE(other_ws->frames.empty());
    EXPECT_TRUE(env.hub._library_task.done());
    // The length tells the inputs apart: "5" and "true" have at most five characters and store
    // nothing, while the longer list leaves its first document.
    EXPECT_EQ(env.hub.library.size(), std::string(docs).size() > 5 ? 1u : 0u);
  }
  // Nothing newer: nothing saved, forwarded or answered.
  Env env;
  env.store(R"({"uid": "a", "kind": "agent", "updated": 3})");
  env.put(env.app, R"([{"uid": "a", "kind": "agent", "updated": 3}])");
  EXPECT_TRUE(env.hub._library_task.done());
  EXPECT_TRUE(env.ws->frames.empty());
}

TEST(Library, MessagesReachTheOperations) {
  Env env;
  run(env.io, client_message(env.hub, env.app, parse(R"({"type": "library_put", "docs": [{"uid": "a", "kind": "agent"}]})")));
  // Null items act like an empty index. The document from the put has no "updated" and is offered
  // as 0, above the -1 of an unlisted entry, so it is sent back even to the app it came from.
  run(env.io, client_message(env.hub, env.app, parse(R"({"type": "library_index", "items": null})")));
  EXPECT_EQ(env.ws->frames, std::vector<std::string>{
                                R"({"type": "library_docs", "docs": [{"uid": "a", "kind": "agent"}], "want": [], "total": 1})"});
  EXPECT_TRUE(env.hub._save_task.done());  // library messages ask for no state save
  EXPECT_FALSE(env.hub._library_task.done());
}

}  // namespace
}  // namespace vasmid::hub
