// The route table as a request -> response function: no sockets.
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "json/json.hpp"
#include "loop/task.hpp"

namespace vasmid::net {
namespace {

namespace fs = std::filesystem;

// Splits target at the first '?': "/a?x=1" gives raw_path "/a" and query "x=1", while "/a" gives
// an empty query. raw_path keeps the escapes as sent and path holds the decoded form, so a test
// can tell "%2f" from a plain slash.
Request make_request(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  r.raw_path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  // A path that cannot be decoded keeps its raw text, so path is filled in either case.
  r.path = percent_decode(r.raw_path, false).value_or(r.raw_path);
  r.body = std::move(body);
  return r;
}

// Drives one request through the router on the calling thread, with a fresh io_context per call.
// The coroutine holds router and req by reference; both outlive it because this function returns
// after the loop has run dry.
Response run(const Router& router, Request req) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, [&]() -> asio::awaitable<Response> { co_return co_await router.handle(req); },
                            asio::use_future);
  // The loop must run before get(): no other thread serves this io_context, so waiting on the
  // future first would block forever.
  ioc.run();
  // get() rethrows whatever left handle(), which is how CancellationIsNoServerError sees its
  // exception.
  return fut.get();
}

// Makes a handler that gives the same JSON on each request. The lambda is a coroutine and reads v
// from the closure rather than from its own frame, so the stored handler has to live until the
// answer is finished.
Handler answer(json::Value v) {
  return [v](Request&) -> asio::awaitable<Response> { co_return Response::json(v); };
}

// Paths match exactly, so "/a/" and "/A" are 404 beside "/a". A known path with the wrong method
// is 405 and names the methods it has; HEAD joins that list where GET is registered, hence "GET,
// HEAD, POST" for "/a" but "POST" alone for "/only-post".
TEST(Router, UnknownPathMethodAndHead) {
  Router r;
  r.get("/a", answer(json::Value("a")));
  r.post("/a", answer(json::Value("posted")));
  r.post("/only-post", answer(json::Value(1)));

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/a", 200, "\"a\"", ""},
      {"POST", "/a", 200, "\"posted\"", ""},
      {"HEAD", "/a", 200, "\"a\"", ""},  // the server drops the body on the wire
      {"GET", "/a?x=1", 200, "\"a\"", ""},
      {"GET", "/b", 404, "{\"detail\": \"Not Found\"}", ""},
      {"GET", "/a/", 404, "{\"detail\": \"Not Found\"}", ""},
      {"GET", "/A", 404, "{\"detail\": \"Not Found\"}", ""},
      {"DELETE", "/a", 405, "{\"detail\": \"Method Not Allowed\"}", "GET, HEAD, POST"},
      {"GET", "/only-post", 405, "{\"detail\": \"Method Not Allowed\"}", "POST"},
      {"GET", "/docs", 404, "{\"detail\": \"Not Found\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = run(r, make_request(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // An absent header reads as "", so the rows with an empty allow also demand that no methods
    // are listed.
    EXPECT_EQ(res.headers.get("allow").value_or(""), c.allow);
    if (c.status != 200) {
      EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
    }
  }
}

// An HttpError keeps its own status and text. Any other exception here becomes a 500 with a fixed
// text, so "boom" does not reach the client.
TEST(Router, ErrorsOfHandlers) {
  Router r;
  r.get("/http-error", [](Request&) -> asio::awaitable<Response> {
    throw HttpError(401, "Nicht angemeldet");
    // Not reached, but the co_return makes the lambda a coroutine. Without it the body would be a
    // plain function that throws when called, before there is an awaitable to await.
    co_return Response{};
  });
  r.get("/crash", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response{};
  });
  Response e = run(r, make_request("GET", "/http-error"));
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body, "{\"detail\": \"Nicht angemeldet\"}");
  Response c = run(r, make_request("GET", "/crash"));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, "{\"detail\": \"Internal Server Error\"}");
  // A non-ASCII detail is escaped as every JSON text of the system.
  r.get("/umlaut", [](Request&) -> asio::awaitable<Response> {
    throw HttpError(429, "Zu viele Fehlversuche \xe2\x80\x93 bitte");
    co_return Response{};
  });
  EXPECT_EQ(run(r, make_request("GET", "/umlaut")).body, "{\"detail\": \"Zu viele Fehlversuche \\u2013 bitte\"}");
}

// system_error derives from std::runtime_error, so a general catch would turn an aborted operation
// into the same 500 as "/crash". handle() has to tell the two apart and let the abort pass to its
// caller.
TEST(Router, CancellationIsNoServerError) {
  Router r;
  r.get("/cancelled", [](Request&) -> asio::awaitable<Response> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return Response{};
  });
  EXPECT_THROW(run(r, make_request("GET", "/cancelled")), boost::system::system_error);
}

// One hook is put around every source of an answer: plain handler, body check, thrown errors,
// unknown path, wrong method and static files. Each row checks that the status is kept and the
// hook's headers are there.
TEST(Router, MiddlewareSeesEveryKindOfAnswer) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vasmid-net-mw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // request asks for it.
  std::ofstream(dir / "app.js") << "x";

  Router r;
  r.get("/ok", answer(json::Value(true)));
  // The row that posts "{}" lacks the required "code", so the body check answers 422 in place of
  // the handler.
  r.post("/rec", BodyRecord{{Field::required("code", FieldType::string)}}, answer(json::Value(true)));
  r.get("/fail", [](Request&) -> asio::awaitable<Response> {
    throw HttpError(403, "nein");
    co_return Response{};
  });
  r.get("/crash", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response{};
  });
  r.get("/own", [](Request&) -> asio::awaitable<Response> {
    Response res = Response::json(json::Value(1));
    res.headers.set("x-frame-options", "SAMEORIGIN");
    co_return res;
  });
  r.mount_static("/static", dir);
  // The hook works on the way back: it awaits the rest of the chain, then edits the finished
  // response. Errors must already be responses by then, or the co_await would throw and the two
  // headers would be missing.
  r.use([](Request& req, const Next& next) -> asio::awaitable<Response> {
    Response res = co_await next(req);
    // Names compare without regard to case, so the lower-case header set by "/own" is found and
    // its SAMEORIGIN survives; the other answers get DENY.
    if (!res.headers.contains("X-Frame-Options")) res.headers.set("X-Frame-Options", "DENY");
    // Echoes the method, which shows that the hook ran for this very request.
    res.headers.set("X-Seen", req.method);
    co_return res;
  });

  struct Case {
    std::string method, target, body;
    int status;
    std::string frame;
  } cases[] = {
      {"GET", "/ok", "", 200, "DENY"},          {"POST", "/rec", "{}", 422, "DENY"},
      {"GET", "/fail", "", 403, "DENY"},        {"GET", "/crash", "", 500, "DENY"},
      {"GET", "/nowhere", "", 404, "DENY"},     {"PUT", "/ok", "", 405, "DENY"},
      {"GET", "/static/app.js", "", 200, "DENY"}, {"GET", "/static/none.js", "", 404, "DENY"},
      {"GET", "/own", "", 200, "SAMEORIGIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = run(r, make_request(c.method, c.target, c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("X-Frame-Options").value_or(""), c.frame);
    EXPECT_EQ(res.headers.get("x-seen").value_or(""), c.method);
  }

  // The server's own refusals (oversized, malformed) pass the hook too.
  Request partial = make_request("POST", "/ok");
  asio::io_context ioc;
  // wrap() is handed a ready response in place of a request to route, so the hook can still add
  // its headers.
  auto fut = asio::co_spawn(ioc, r.wrap(partial, Response::error(413, "Payload Too Large")), asio::use_future);
  ioc.run();
  EXPECT_EQ(fut.get().headers.get("X-Frame-Options").value_or(""), "DENY");
  // Removed after the last request that reads from it. The checks above are EXPECTs, which do not
  // leave the function, so a failed one still gets here.
  fs::remove_all(dir);
}

TEST(Router, MiddlewareMayRefuseWithAnHttpError) {
  // The hook's own HttpError is answered as a handler's is, headers included,
  // around routed answers and the server's refusals alike.
  Router r;
  r.get("/ok", answer(json::Value(true)));
  // This hook does not call next, so the 200 of the route and the 413 of the refusal must both
  // give way to its 503.
  r.use([](Request&, const Next&) -> asio::awaitable<Response> {
    Headers h;
    h.set("Retry-After", "7");
    throw HttpError(503, "Wartung", h);
    co_return Response{};
  });
  Response routed = run(r, make_request("GET", "/ok"));
  Request partial = make_request("POST", "/ok");
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, r.wrap(partial, Response::error(413, "Payload Too Large")), asio::use_future);
  ioc.run();
  Response refused = fut.get();
  // The same three checks run on both responses through pointers, which spares copying them into
  // the list.
  for (const Response* res : {&routed, &refused}) {
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "{\"detail\": \"Wartung\"}");
    EXPECT_EQ(res->headers.get("retry-after").value_or(""), "7");
  }
}

// The timer counts as pending work, so ioc.run() stays in the loop for the 50 ms and the handler
// resumes to give its answer.
TEST(Router, HandlerMaySuspend) {
  Router r;
  r.get("/slow", [](Request&) -> asio::awaitable<Response> {
    co_await loop::sleep_for(0.05);
    co_return Response::json(json::Value("late"));
  });
  EXPECT_EQ(run(r, make_request("GET", "/slow")).body, "\"late\"");
}

// --- body records ---

json::Value detail_of(const Response& res) { return *json::parse(res.body).find("detail"); }

// The record is rebuilt from the declared fields: unknown keys such as "extra" drop out, missing
// optional ones get their default, and the order is that of the declaration, not of the body.
TEST(Records, ValidBodiesReachTheHandlerConverted) {
  Router r;
  // The third argument of optional() is the default. "answers" may also be sent as an explicit
  // null, as the fourth row does, while null for a string field is a fault in the next test.
  BodyRecord reply{{
      Field::required("client_id", FieldType::string),
      Field::required("run_id", FieldType::integer),
      Field::optional("text", FieldType::string, json::Value("")),
      Field::optional("answers", FieldType::list_of_objects, json::Value(nullptr), true),
  }};
  // The handler copies its record here, so the test can look at it after run() has returned.
  json::Object seen;
  r.post("/reply", reply, [&seen](Request& req) -> asio::awaitable<Response> {
    seen = req.record;
    co_return Response::json(json::Value(true));
  });
  // The integer field takes more than plain numbers: "7" and 7.0 become 7, true becomes 1, and "
  // -3 " loses its blanks and becomes -3.
  struct Case {
    std::string body, record;
  } cases[] = {
      {R"({"client_id": "A", "run_id": 7})", R"({"client_id": "A", "run_id": 7, "text": "", "answers": null})"},
      {R"({"run_id": "7", "client_id": "A", "extra": 1, "text": "hi"})",
       R"({"client_id": "A", "run_id": 7, "text": "hi", "answers": null})"},
      {R"({"client_id": "A", "run_id": 7.0, "answers": [{"a": 1}]})",
       R"({"client_id": "A", "run_id": 7, "text": "", "answers": [{"a": 1}]})"},
      {R"({"client_id": "A", "run_id": true, "answers": null})",
       R"({"client_id": "A", "run_id": 1, "text": "", "answers": null})"},
      {R"({"client_id": "A", "run_id": " -3 "})", R"({"client_id": "A", "run_id": -3, "text": "", "answers": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response res = run(r, make_request("POST", "/reply", c.body));
    // If the handler was not reached, seen still holds the record of the previous row. The ASSERT
    // stops before that stale value is compared.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::dump(json::Value(seen)), c.record);
  }
}

// A fault of the body as a whole gives one entry located at "body"; field faults are gathered, one
// entry each, in declared order. "input" repeats the offending value, or the whole object when a
// field is missing. In the list [{}, 2] the second element is at fault, so its location ends in
// index 1.
TEST(Records, MisfitsAnswer422WithOneEntryPerFault) {
  Router r;
  // Shared by all rows and checked once after the loop: a single misfit that got through to the
  // handler would leave it true.
  bool reached = false;
  BodyRecord rec{{
      Field::required("username", FieldType::string),
      Field::required("run_id", FieldType::integer),
      Field::optional("answers", FieldType::list_of_objects, json::Value(nullptr), true),
  }};
  r.post("/login", rec, [&reached](Request&) -> asio::awaitable<Response> {
    reached = true;
    co_return Response::json(json::Value(true));
  });
  struct Case {
    std::string name, body, detail;
  } cases[] = {
      {"empty body", "", R"([{"type": "missing", "loc": ["body"], "msg": "Field required", "input": null}])"},
      {"not json", "{user",
       ""},  // checked below: json_invalid with a ctx
      {"not an object", "[1]",
       R"([{"type": "model_attributes_type", "loc": ["body"], "msg": "Input should be a valid dictionary or object to extract fields from", "input": [1]}])"},
      {"missing fields", R"({"x": 1})",
       R"([{"type": "missing", "loc": ["body", "username"], "msg": "Field required", "input": {"x": 1}}, {"type": "missing", "loc": ["body", "run_id"], "msg": "Field required", "input": {"x": 1}}])"},
      {"wrong types", R"({"username": 5, "run_id": "x"})",
       R"([{"type": "string_type", "loc": ["body", "username"], "msg": "Input should be a valid string", "input": 5}, {"type": "int_parsing", "loc": ["body", "run_id"], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "x"}])"},
      {"null is no string", R"({"username": null, "run_id": 1})",
       R"([{"type": "string_type", "loc": ["body", "username"], "msg": "Input should be a valid string", "input": null}])"},
      {"fraction", R"({"username": "u", "run_id": 7.5})",
       R"([{"type": "int_from_float", "loc": ["body", "run_id"], "msg": "Input should be a valid integer, got a number with a fractional part", "input": 7.5}])"},
      {"list of non-objects", R"({"username": "u", "run_id": 1, "answers": [{}, 2]})",
       R"([{"type": "dict_type", "loc": ["body", "answers", 1], "msg": "Input should be a valid dictionary", "input": 2}])"},
      {"no list", R"({"username": "u", "run_id": 1, "answers": "x"})",
       R"([{"type": "list_type", "loc": ["body", "answers"], "msg": "Input should be a valid list", "input": "x"}])"},
      {"huge integer", R"({"username": "u", "run_id": 123456789012345678901234567890})",
       R"([{"type": "int_parsing_size", "loc": ["body", "run_id"], "msg": "Unable to parse input string as an integer, exceeded maximum size", "input": 123456789012345678901234567890}])"},
      {"list as id", R"({"username": "u", "run_id": []})",
       R"([{"type": "int_type", "loc": ["body", "run_id"], "msg": "Input should be a valid integer", "input": []}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = run(r, make_request("POST", "/login", c.body));
    EXPECT_EQ(res.status, 422);
    // An empty detail marks the row whose exact text is left open; its type, location and the
    // presence of a ctx are checked instead.
    if (c.detail.empty()) {
      const json::Value d = detail_of(res);
      ASSERT_TRUE(d.is_array());
      // Must hold before element 0 is read below.
      ASSERT_EQ(d.as_array().size(), 1u);
      EXPECT_EQ(d.as_array()[0].find("type")->as_string(), "json_invalid");
      EXPECT_EQ(json::dump(*d.as_array()[0].find("loc")), R"(["body"])");
      EXPECT_NE(d.as_array()[0].find("ctx"), nullptr);
    } else {
      EXPECT_EQ(json::dump(detail_of(res)), c.detail);
    }
  }
  EXPECT_FALSE(reached);
}

// --- cookies and query ---

TEST(Cookies, RequestCookiesComeBackAsSet) {
  // nullopt means no such cookie, which differs from an empty value. A pair splits at its first
  // '=', so a value may contain more of them; blanks around name and value go, names are
  // case-sensitive and the last duplicate wins. In the quoted row the octal escape \054 is 44, a
  // comma, and \" is a bare quote, giving a"b,c.
  struct Case {
    std::string header, name;
    std::optional<std::string> value;
  } cases[] = {
      {"vasmid_session=eyJ1IjogImEifQ==.ab12", "vasmid_session", "eyJ1IjogImEifQ==.ab12"},
      {"a=1; vasmid_session=\"x=.y\"; b=2", "vasmid_session", "x=.y"},
      {"a=1;b=2", "b", "2"},
      {"  a = spaced  ", "a", "spaced"},
      {"a=1", "A", std::nullopt},
      {"a=1; a=2", "a", "2"},
      {"", "a", std::nullopt},
      {"quoted=\"a\\\"b\\054c\"", "quoted", "a\"b,c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request r;
    r.headers.add("Cookie", c.header);
    EXPECT_EQ(r.cookie(c.name), c.value);
  }
  // Every Cookie line counts, in the order sent.
  Request two;
  // The second line overrides s but leaves t from the first, so later lines add to earlier ones
  // rather than replace them.
  two.headers.add("cookie", "s=1; t=1");
  two.headers.add("Cookie", "s=2");
  EXPECT_EQ(two.cookie("s"), "2");
  EXPECT_EQ(two.cookie("t"), "1");
}

// The expected lines are compared whole, so the order of the attributes is fixed too, whatever
// order the fields were assigned in.
TEST(Cookies, SetAndDelete) {
  Response res;
  Cookie c;
  c.name = "vasmid_session";
  c.value = "eyJ1IjogImEifQ==.ab12";
  c.http_only = true;
  c.same_site = "strict";
  c.max_age = 600;
  c.secure = true;
  res.set_cookie(c);
  // Deleting is itself a Set-Cookie line: an empty value, Max-Age=0 and an expiry date in the
  // past.
  res.delete_cookie(Cookie{"other"});
  // Each cookie needs a header line of its own, so the second must be added beside the first and
  // not replace it.
  const auto lines = res.headers.get_all("set-cookie");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vasmid_session=eyJ1IjogImEifQ==.ab12; HttpOnly; Max-Age=600; Path=/; SameSite=strict; Secure");
  EXPECT_EQ(lines[1], "other=; Max-Age=0; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");

  // A value that needs quoting is quoted and read back unchanged.
  Response q;
  q.set_cookie(Cookie{"n", "a b;\"c\""});
  Request back;
  const std::string line(*q.headers.get("set-cookie"));
  // Cuts off the attributes and keeps the name=value pair, the part a client sends back. The
  // value's own ';' is followed by a quote character and not by " Path", so it does not end the
  // cut early.
  back.headers.add("Cookie", line.substr(0, line.find("; Path")));
  EXPECT_EQ(back.cookie("n"), "a b;\"c\"");

  // A blank in the value can be quoted, but one in the name is refused with an exception.
  EXPECT_THROW(res.set_cookie(Cookie{"bad name", "v"}), std::invalid_argument);
}

// Names are decoded as well as values: %65 is 'e', so "tok%65n" matches "token". A bare "token" is
// present with an empty value, a broken escape such as %zz counts as absent, '+' is a blank, and
// the last duplicate wins.
TEST(Query, ParametersArePercentDecoded) {
  struct Case {
    std::string query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"token=abc", "token", "abc"},
      {"x=1&token=a%2Fb%3D%3D", "token", "a/b=="},
      {"token=a+b", "token", "a b"},
      {"token=%C3%BC", "token", "\xc3\xbc"},
      {"token", "token", ""},
      {"token=1&token=2", "token", "2"},
      {"tok%65n=v", "token", "v"},
      {"other=1", "token", std::nullopt},
      {"token=%zz", "token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.query_param(c.name), c.value);
  }
}

// add() appends a line even when the name exists, while set() leaves one line for the name: the
// two set-cookie lines become one. erase() reports whether it removed something.
TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.add("X-Forwarded-Proto", "https");
  h.add("set-cookie", "a=1");
  h.add("Set-Cookie", "b=2");
  EXPECT_EQ(h.get("x-forwarded-proto").value_or(""), "https");
  EXPECT_EQ(h.get_all("SET-COOKIE").size(), 2u);
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie").size(), 1u);
  EXPECT_TRUE(h.erase("x-FORWARDED-proto"));
  EXPECT_FALSE(h.contains("X-Forwarded-Proto"));
}

// --- static folder ---

class StaticFolder : public ::testing::Test {
 protected:
  // Builds a mounted folder with a file lying just outside it, plus three links: leak.txt and up
  // lead out of the mount, alias.html stays within it.
  void SetUp() override {
    root = fs::temp_directory_path() / ("vasmid-net-static-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left; create_symlink would throw on
    // a name that exists.
    fs::remove_all(root);
    fs::create_directories(root / "static" / "sub");
    std::ofstream(root / "static" / "index.html") << "<html>";
    std::ofstream(root / "static" / "sub" / "app.js") << "js";
    std::ofstream(root / "static" / "a b.css") << "css";
    std::ofstream(root / "secret.txt") << "secret";
    fs::create_symlink(root / "secret.txt", root / "static" / "leak.txt");
    // A link to a folder: "/static/up/secret.txt" has no ".." in it and looks inside by its text,
    // yet resolves to a file outside the mount.
    fs::create_symlink(root, root / "static" / "up");
    fs::create_symlink(root / "static" / "index.html", root / "static" / "alias.html");
    router.mount_static("/static", root / "static");
  }
  // remove_all deletes the links themselves and does not follow them, so the link back to root
  // causes no loop.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  Router router;
};

// Being inside is not enough: "/static/sub/../index.html" and "/static/sub%2fapp.js" name files
// that exist in the mount and are still 404, since dot segments and encoded slashes are refused.
// Links are judged by where they end, so alias.html is served and leak.txt is not.
TEST_F(StaticFolder, ServesOnlyRegularFilesInside) {
  struct Case {
    std::string target;
    int status;
    std::string body, type;
  } cases[] = {
      {"/static/index.html", 200, "<html>", "text/html; charset=utf-8"},
      {"/static/sub/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/static/a%20b.css", 200, "css", "text/css; charset=utf-8"},
      {"/static/alias.html", 200, "<html>", "text/html; charset=utf-8"},  // a link that stays inside
      {"/static/../secret.txt", 404, "", ""},
      {"/static/sub/../index.html", 404, "", ""},
      {"/static/%2e%2e/secret.txt", 404, "", ""},
      {"/static/%2E%2E/secret.txt", 404, "", ""},
      {"/static/sub%2fapp.js", 404, "", ""},
      {"/static/..%2fsecret.txt", 404, "", ""},
      {"/static/..%5csecret.txt", 404, "", ""},
      {"/static/index.html%00.js", 404, "", ""},
      {"/static//etc/passwd", 404, "", ""},
      {"/static/leak.txt", 404, "", ""},
      {"/static/up/secret.txt", 404, "", ""},
      {"/static/sub", 404, "", ""},
      {"/static/sub/", 404, "", ""},
      {"/static/", 404, "", ""},
      {"/static", 404, "", ""},
      {"/static/missing.js", 404, "", ""},
      {"/staticx/index.html", 404, "", ""},
      {"/static/./index.html", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = run(router, make_request("GET", c.target));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers.get("content-type").value_or(""), c.type);
      EXPECT_TRUE(res.headers.contains("last-modified"));
    } else {
      // Each refusal has the same body as a missing file, so the answer does not tell that
      // something exists at that place.
      EXPECT_EQ(res.body, "{\"detail\": \"Not Found\"}");
    }
  }
  // Static files answer HEAD like GET; another method on an existing file is 405, not 404.
  EXPECT_EQ(run(router, make_request("HEAD", "/static/index.html")).status, 200);
  Response post = run(router, make_request("POST", "/static/index.html"));
  EXPECT_EQ(post.status, 405);
}

TEST_F(StaticFolder, FileResponse) {
  // Called without a router, so a failure arrives here as the HttpError itself and not as a
  // finished 404 response.
  Response res = file_response(root / "static" / "index.html");
  EXPECT_EQ(res.body, "<html>");
  const std::string lm(res.headers.get("Last-Modified").value_or(""));
  EXPECT_EQ(lm.size(), 29u) << lm;  // "Sun, 06 Nov 1994 08:49:37 GMT"
  // The last 4 of the 29 characters, from offset 25.
  EXPECT_EQ(lm.substr(25), " GMT");
  try {
    file_response(root / "static" / "sub");
    // Without this the test would pass when nothing is thrown, as the check of the status sits in
    // the catch block.
    ADD_FAILURE() << "a folder is no file";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // The extension is matched without regard to case, and an unknown one falls back to the general
  // binary type.
  EXPECT_EQ(content_type_for("x.SVG"), "image/svg+xml");
  EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace vasmid::net
