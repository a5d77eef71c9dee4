/*
 * Turns a request into a response by looking up its path and method, then trying the static
 * folders, and answers 404 when neither matches. With a middleware set, that lookup is handed to
 * it as a function, so it can act before and after or answer by itself. A route with a body record
 * has its body validated before its handler runs. Errors are turned into answers at two levels,
 * around the handler and around the middleware, while cancellation passes through both. The tables
 * are read without a lock, so they must be filled before requests are served.
 */
#include "net/router.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <system_error>

#include "json/json.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"

namespace vasmid::net {

namespace fs = std::filesystem;

namespace {

// Without a record the body reaches the handler unchecked and Request::record is not set here.
struct Route {
  std::optional<BodyRecord> record;
  Handler handler;
};

struct StaticMount {
  std::string prefix;  // without a trailing slash
  fs::path folder;     // resolved; empty when it did not exist at mount time
};

// Builds text such as "Sun, 06 Nov 1994 08:49:37 GMT". The names come from fixed tables because
// strftime would follow the locale. tm counts months from 0, which suits the index, and years from
// 1900, hence the addition.
std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Response not_found() { return Response::error(404, "Not Found"); }

// The headers the error carries are set after the basic answer is built, so a handler can send
// extra ones along with its status.
Response answer_for(const HttpError& e) {
  Response r = Response::error(e.status(), e.detail());
  for (const auto& [name, value] : e.headers().fields()) r.headers.set(name, value);
  return r;
}

// The file a static path names, or nullopt. The rules keep every answer inside
// the folder: no "." or ".." segments, no empty segments (so no absolute
// paths), no encoded dots, slashes or backslashes, no NUL, and the resolved
// path (symbolic links followed) must still lie inside the resolved folder.
std::optional<fs::path> static_file(const StaticMount& m, std::string_view raw_rel) {
  if (m.folder.empty() || raw_rel.empty()) return std::nullopt;
  for (std::size_t i = raw_rel.find('%'); i != std::string_view::npos; i = raw_rel.find('%', i + 1)) {
    if (i + 2 >= raw_rel.size()) return std::nullopt;
    // Setting bit 0x20 lowercases a hex letter and leaves digits alone, so "%2E" and "%2e" both
    // compare as "2e". This must look at the raw text: after decoding, an encoded slash could no
    // longer be told from a real one.
    const std::string esc{static_cast<char>(raw_rel[i + 1]), static_cast<char>(raw_rel[i + 2] | 0x20)};
    if (esc == "2e" || esc == "2f" || esc == "5c" || esc == "00") return std::nullopt;
  }
  const auto rel = percent_decode(raw_rel, false);
  if (!rel || rel->find('\0') != std::string::npos || rel->find('\\') != std::string::npos) return std::nullopt;
  std::string_view rest = *rel;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // A leading, doubled or trailing slash shows up as an empty segment, so "/etc", "a//b" and
    // "a/" are refused. An absolute path in particular would replace the folder when joined to it
    // below.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::error_code ec;
  // canonical follows symbolic links and fails when the file does not exist, which ends as
  // nullopt.
  const fs::path resolved = fs::canonical(m.folder / *rel, ec);
  if (ec) return std::nullopt;
  // Both paths are resolved, so comparing their text is enough. A link out of the folder gives a
  // relative path that starts with "..", and the folder itself gives ".".
  const fs::path inside = resolved.lexically_relative(m.folder);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return std::nullopt;
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

struct Router::Impl {
  // path -> method -> route
  std::map<std::string, std::map<std::string, Route>, std::less<>> routes;
  // std::less<> lets these maps be searched with a string_view without building a string.
  std::map<std::string, WebSocketHandler, std::less<>> websockets;
  std::vector<StaticMount> mounts;
  Middleware middleware;

  asio::awaitable<Response> dispatch(Request& req) const;
  asio::awaitable<Response> call(const Route& route, Request& req) const;
  // The middleware around next, with the error answers of a failing hook.
  asio::awaitable<Response> around(Request& req, const Next& next) const;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Router::~Router() = default;

void Router::route(std::string method, std::string path, Handler handler) {
  impl_->routes[std::move(path)][std::move(method)] = Route{std::nullopt, std::move(handler)};
}

void Router::route(std::string method, std::string path, BodyRecord record, Handler handler) {
  impl_->routes[std::move(path)][std::move(method)] = Route{std::move(record), std::move(handler)};
}

void Router::websocket(std::string path, WebSocketHandler handler) {
  impl_->websockets[std::move(path)] = std::move(handler);
}

void Router::mount_static(std::string prefix, fs::path folder) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  // The mount is kept even when the folder is unusable: an empty path makes static_file refuse
  // each request, so the prefix answers 404. A folder created later is not picked up.
  if (ec || !fs::is_directory(resolved, ec)) resolved.clear();
  impl_->mounts.push_back(StaticMount{std::move(prefix), std::move(resolved)});
}

void Router::use(Middleware middleware) { impl_->middleware = std::move(middleware); }

// The pointer leads into the map and stays valid until that entry is replaced or the router is
// destroyed.
const WebSocketHandler* Router::find_websocket(std::string_view path) const {
  const auto it = impl_->websockets.find(path);
  return it == impl_->websockets.end() ? nullptr : &it->second;
}

asio::awaitable<Response> Router::Impl::call(const Route& route, Request& req) const {
  if (route.record) {
    json::Array errors;
    // A misfit is answered before the handler is entered, so a handler with a record can rely on
    // req.record being filled.
    auto record = validate_record(*route.record, req.body, errors);
    if (!record) {
      json::Object o;
      o.append_new("detail", json::Value(std::move(errors)));
      co_return Response::json(json::Value(std::move(o)), 422);
    }
    req.record = std::move(*record);
  }
  try {
    // The await has to happen inside the try, since the handler's errors surface only when its
    // result is awaited.
    co_return co_await route.handler(req);
  } catch (const HttpError& e) {
    co_return answer_for(e);
  } catch (const std::exception& e) {
    // A cancelled task must end as cancelled; turning this into a 500 would let the coroutine
    // carry on.
    if (loop::is_cancellation(std::current_exception())) throw;
    // The path as sent: a decoded one could carry line breaks into the log.
    log().error("handler of {} {} failed: {}", req.method, req.raw_path, e.what());
  }
  co_return Response::error(500, "Internal Server Error");
}

asio::awaitable<Response> Router::Impl::dispatch(Request& req) const {
  // A path in the route table is settled here: if its method does not fit, the answer is 405 and
  // the static folders are not tried.
  if (const auto it = routes.find(req.path); it != routes.end()) {
    const auto& methods = it->second;
    auto m = methods.find(req.method);
    // An explicit HEAD route wins; GET stands in only when there is none.
    if (m == methods.end() && req.method == "HEAD") m = methods.find("GET");
    if (m != methods.end()) co_return co_await call(m->second, req);
    std::vector<std::string> allowed;
    for (const auto& [name, route] : methods) {
      allowed.push_back(name);
      // Lists HEAD wherever the lookup above would accept it: a path with GET and POST answers
      // "GET, HEAD, POST".
      if (name == "GET" && !methods.contains("HEAD")) allowed.emplace_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
    Response r = Response::error(405, "Method Not Allowed");
    r.headers.set("Allow", std::move(allow));
    co_return r;
  }
  for (const StaticMount& m : mounts) {
    // Prefixes are compared with the raw path, so that static_file still sees the escapes. The
    // first mount that matches gives the answer, so a mount at "/a" hides a later one at "/a/b".
    const std::string_view raw = req.raw_path;
    if (raw.size() < m.prefix.size() || raw.compare(0, m.prefix.size(), m.prefix) != 0) continue;
    // The prefix must end at a segment border: "/static" takes "/static/x" but not "/staticx".
    if (raw.size() > m.prefix.size() && raw[m.prefix.size()] != '/') continue;
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = Response::error(405, "Method Not Allowed");
      r.headers.set("Allow", "GET, HEAD");
      co_return r;
    }
    const std::string_view rel = raw.size() > m.prefix.size() ? raw.substr(m.prefix.size() + 1) : std::string_view{};
    const auto file = static_file(m, rel);
    if (!file) co_return not_found();
    try {
      co_return file_response(*file);
    } catch (const HttpError&) {
      // The file can vanish or become unreadable between the check and the read, which looks like
      // any other missing file to the client.
      co_return not_found();
    }
  }
  co_return not_found();
}

// Covers errors of the middleware itself. Errors a handler throws have normally become answers in
// call before they get here, so the middleware sees them as responses.
asio::awaitable<Response> Router::Impl::around(Request& req, const Next& next) const {
  try {
    co_return co_await middleware(req, next);
  } catch (const HttpError& e) {
    co_return answer_for(e);
  } catch (const std::exception& e) {
    if (loop::is_cancellation(std::current_exception())) throw;
    log().error("middleware failed on {} {}: {}", req.method, req.raw_path, e.what());
  }
  co_return Response::error(500, "Internal Server Error");
}

asio::awaitable<Response> Router::handle(Request& req) const {
  if (!impl_->middleware) co_return co_await impl_->dispatch(req);
  // next stays in this coroutine's frame until around has finished, which is needed because around
  // takes it by reference.
  const Next next = [this](Request& r) { return impl_->dispatch(r); };
  co_return co_await impl_->around(req, next);
}

asio::awaitable<Response> Router::wrap(Request& req, Response answer) const {
  if (!impl_->middleware) co_return answer;
  // The answer is handed out by move, so only the first call of next gets its content. A
  // middleware that does not call next replaces the answer.
  const Next next = [&answer](Request&) -> asio::awaitable<Response> { co_return std::move(answer); };
  co_return co_await impl_->around(req, next);
}

std::string_view content_type_for(const fs::path& path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
  };
  std::string ext = path.extension().string();
  // Lowercasing makes "A.PNG" match ".png". Only the last extension counts, so "app.min.js" is
  // looked up as ".js", and a name without one gets the fallback.
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

Response file_response(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw HttpError(404, "Not Found");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HttpError(404, "Not Found");
  Response r;
  r.body.resize(static_cast<std::size_t>(st.st_size));
  in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  // The file may have shrunk since its size was taken; cutting the body to the bytes read keeps
  // padding zeros out of the answer. Bytes added after that moment are not read.
  r.body.resize(static_cast<std::size_t>(in.gcount()));
  r.headers.set("Content-Type", std::string(content_type_for(path)));
  r.headers.set("Last-Modified", http_date(st.st_mtime));
  return r;
}

}  // namespace vasmid::net
