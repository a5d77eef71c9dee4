#include "accounts/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "accounts/crypto.hpp"
#include "accounts/passwords.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSecretBytes = 32;  // 43 characters of base64url
constexpr std::size_t kTokenBytes = 24;   // 32 characters

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

fs::path user_home() {
  if (auto h = env("HOME"); !h.empty()) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  throw std::runtime_error("cannot determine the home folder");
}

// The whole file, or nullopt when there is none.
std::optional<std::string> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ConfigError("cannot read " + p.string() + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw ConfigError("cannot read " + p.string() + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  return text;
}

[[noreturn]] void throw_io(const std::string& what, const fs::path& p, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

// A sibling made by mkstemp is 0600 from its creation on, so the secret is
// never readable by others; the rename makes the new content appear whole.
void write_private(const fs::path& p, std::string_view text) {
  std::string tmp = p.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw_io("cannot create a file beside", p, errno);
  const auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_io(what, p, err);
  };
  (void)::fchmod(fd, 0600);  // mkstemp already gives 0600; best effort either way
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("cannot write", p, err);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("cannot replace", p, err);
  }
  // Make the rename itself durable; a folder that cannot be opened only loses that.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string text_member(const json::Object& top, std::string_view key, const fs::path& p, bool& changed,
                        std::size_t fresh_bytes) {
  const json::Value* v = top.find(key);
  if (json::is_empty(v)) {
    changed = true;
    return token_urlsafe(fresh_bytes);
  }
  if (const std::string* s = v->if_string()) return *s;
  throw ConfigError(p.string() + ": \"" + std::string(key) + "\" is not text");
}

json::Object& entry_for(json::Object& users, std::string_view name) {
  json::Value* v = users.find(name);
  if (!v) return users.append_new(std::string(name), json::Object{}).as_object();
  if (!v->is_object()) *v = json::Object{};
  return v->as_object();
}

}  // namespace

fs::path home_dir() {
  const auto configured = env("VASMID_SERVER_HOME");
  const fs::path dir = configured.empty() ? user_home() / ".vasmid-server" : fs::path(configured);
  fs::create_directories(dir);
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return dir;
}

ServerConfig ServerConfig::load(const std::optional<fs::path>& path) {
  const fs::path p = path ? *path : home_dir() / "config.json";

  json::Value data = json::Object{};
  if (const auto text = read_file(p)) {
    try {
      data = json::parse(*text);
    } catch (const json::ParseError& e) {
      throw ConfigError(p.string() + " is not valid JSON: " + e.what());
    }
  }
  const json::Object* top = data.if_object();
  if (!top) throw ConfigError(p.string() + ": the top-level value is not an object");

  ServerConfig cfg{.path = p};
  if (const json::Value* users = top->find("users")) {
    const json::Object* members = users->if_object();
    if (!members) throw ConfigError(p.string() + ": \"users\" is not an object");
    for (std::size_t i = 0; i < members->size(); ++i) {
      const json::Value& entry = members->value_at(i);
      if (entry.is_object()) {
        cfg.users.append_new(members->key_at(i), entry);
      } else {
        // Older files stored the password hash directly under the user name.
        json::Object upgraded;
        upgraded.append_new("pw", entry);
        cfg.users.append_new(members->key_at(i), std::move(upgraded));
      }
    }
  }
  if (const json::Value* hours = top->find("session_hours")) {
    try {
      cfg.session_hours = json::to_integer(*hours);
    } catch (const std::exception& e) {
      throw ConfigError(p.string() + ": \"session_hours\" is not a whole number: " + e.what());
    }
  }

  bool changed = false;
  cfg.secret = text_member(*top, "secret", p, changed, kSecretBytes);
  cfg.client_token = text_member(*top, "client_token", p, changed, kTokenBytes);
  if (changed) cfg.save();
  return cfg;
}

void ServerConfig::apply_env() {
  const auto admin = env("VASMID_ADMIN_USER");
  const auto password = env("VASMID_ADMIN_PASSWORD");
  if (!admin.empty() && !password.empty()) {
    const json::Object* entry = user(admin);
    const json::Value* pw = entry ? entry->find("pw") : nullptr;
    const std::string* stored = pw ? pw->if_string() : nullptr;
    if (!entry || !verify_password(password, stored ? *stored : std::string_view())) {
      std::string hash = hash_password(password);
      entry_for(users, admin).set("pw", std::move(hash));
      save();
    }
  }
  // Held in memory for this run; the next save of any kind stores it.
  if (const auto token = env("VASMID_CLIENT_TOKEN"); !token.empty()) client_token = std::string(token);
}

void ServerConfig::save() const {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  json::Object top;
  top.append_new("users", users);
  top.append_new("client_token", client_token);
  top.append_new("secret", secret);
  top.append_new("session_hours", json::Value(session_hours));
  write_private(path, json::dump_indented(json::Value(std::move(top))));
}

void ServerConfig::set_user(std::string_view name, std::string_view password) {
  std::string hash = hash_password(password);
  entry_for(users, name).set("pw", std::move(hash));
  save();
}

bool ServerConfig::has_2fa(std::string_view name) const {
  const json::Object* entry = user(name);
  return entry && !json::is_empty(entry->find("totp"));
}

bool ServerConfig::remove_user(std::string_view name) {
  if (!users.erase(name)) return false;
  save();
  return true;
}

bool ServerConfig::check_user(std::string_view name, std::string_view password) const {
  return check_password(password, password_hash(name));
}

std::optional<std::string> ServerConfig::password_hash(std::string_view name) const {
  const json::Object* entry = user(name);
  const json::Value* pw = entry ? entry->find("pw") : nullptr;
  const std::string* text = pw ? pw->if_string() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::string ServerConfig::rotate_token() {
  client_token = token_urlsafe(kTokenBytes);
  save();
  return client_token;
}

const json::Object* ServerConfig::user(std::string_view name) const {
  const json::Value* v = users.find(name);
  return v ? v->if_object() : nullptr;
}

}  // namespace vasmid::accounts
