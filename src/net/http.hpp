#pragma once
// The HTTP message types that route handlers see. Free of Beast: the web layer
// includes this header, the wire format lives in the .cpp files.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace vasmid::net {

// Header fields in arrival (or insertion) order; names compare without regard
// to case, as HTTP demands. Values are kept as received, without trimming.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first field of that name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every field of that name, in order (X-Forwarded-For may come in pieces).
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every field of that name by one (placed where the first one was).
  void set(std::string_view name, std::string value);
  // Appends a field even when the name is present (Set-Cookie).
  void add(std::string_view name, std::string value);
  // Removes every field of that name; false when there was none.
  bool erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// The text without blanks and tabs at either end (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

// One HTTP request (or WebSocket upgrade request) as the layer hands it on.
struct Request {
  std::string method;    // "GET", "POST", ... as sent
  std::string target;    // request target as sent: path and query, still encoded
  std::string path;      // the path part, percent-decoded (routes match on it)
  std::string raw_path;  // the path part as sent
  std::string query;     // the query part after "?", still encoded; empty when none
  Headers headers;
  std::string body;
  // Client address and URL scheme after the trusted-proxy rule: the peer's
  // address unless a trusted proxy forwarded another one; "http" or "https"
  // (or a trusted proxy's X-Forwarded-Proto value, trimmed, verbatim).
  // client is empty when the layer knows no address.
  std::string client;
  std::string scheme = "http";
  // The validated body record of a route that declares one (see router.hpp);
  // empty for routes without a record.
  json::Object record;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // The request cookie of that name (RFC 6265 Cookie header; a value in double
  // quotes is unquoted). When the name occurs more than once, the last one wins.
  std::optional<std::string> cookie(std::string_view name) const;
  // A query parameter, percent-decoded ("+" is a blank); the last one wins.
  std::optional<std::string> query_param(std::string_view name) const;
};

// A cookie to set on a response.
struct Cookie {
  std::string name;
  std::string value;  // written unquoted when RFC 6265 allows it (so "=" and "." stay bare)
  std::optional<std::int64_t> max_age;
  std::string path = "/";
  std::string domain;     // empty: host-only
  std::string same_site;  // "strict", "lax", "none" or empty (attribute left out)
  bool http_only = false;
  bool secure = false;
};

// A response as handlers build it. Everything is already in memory: the UI's
// files are small, so file responses hold their bytes too.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A JSON answer written in the system's one-line form, with
  // Content-Type application/json.
  static Response json(const json::Value& value, int status = 200);
  // {"detail": text}, the form of every error answer.
  static Response error(int status, std::string_view detail);

  // Adds a Set-Cookie header. Throws std::invalid_argument for a name that is
  // no RFC 6265 token.
  void set_cookie(const Cookie& cookie);
  // Tells the browser to drop the cookie: the cookie's name and attributes
  // (those it was set with), an empty value, Max-Age=0 and an expiry in the past.
  void delete_cookie(Cookie cookie);
};

// Thrown by a handler (or the layer) to answer {"detail": detail} with status.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail, Headers headers = {})
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  std::string detail_;
  Headers headers_;
};

// Percent-decoding of a URI component; plus_as_space for query strings.
// Returns nullopt for a malformed escape ("%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

}  // namespace vasmid::net
