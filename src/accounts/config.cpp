#include "accounts/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "accounts/crypto.hpp"
#include "accounts/passwords.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSecretBytes = 32;  // 43 characters of base64url
constexpr std::size_t kTokenBytes = 24;   // 32 characters

// Unset and empty look the same to callers. The view points into the environment and is good only
// while that variable is left unchanged.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// An empty HOME counts as unset, and the password database is asked next.
fs::path user_home() {
  if (auto h = env("HOME"); !h.empty()) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  throw std::runtime_error("cannot determine the home folder");
}

// An absent or empty member gets a fresh random token and sets changed, so that load saves it. A
// non-empty value of another type throws instead of being replaced. changed is never reset here,
// so one flag serves several calls.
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

// Finds or creates the user's object. A value that is not an object is replaced by an empty one;
// an existing object keeps its other keys. The reference points into users.
json::Object& entry_for(json::Object& users, std::string_view name) {
  json::Value* v = users.find(name);
  if (!v) return users.append_new(std::string(name), json::Object{}).as_object();
  if (!v->is_object()) *v = json::Object{};
  return v->as_object();
}

// The record that text (nullopt: no file) gives, as load reads it. changed:
// a secret or client token had to be made.
ServerConfig from_text(const fs::path& p, const std::optional<std::string>& text, bool& changed) {
  json::Value data = json::Object{};
  if (text) {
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

  changed = false;
  cfg.secret = text_member(*top, "secret", p, changed, kSecretBytes);
  cfg.client_token = text_member(*top, "client_token", p, changed, kTokenBytes);
  return cfg;
}

// The record that the file at p gives now, remembering the file read.
ServerConfig read_record(const fs::path& p, bool& changed) {
  std::optional<FileText> file = read_config_file(p);
  ServerConfig cfg = from_text(p, file ? std::optional<std::string>(std::move(file->text)) : std::nullopt, changed);
  if (file) cfg.file = std::move(file->version);
  return cfg;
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
  bool changed = false;
  ServerConfig cfg = read_record(p, changed);
  if (!changed) return cfg;
  // Making the missing secret or token is a write: under the lock, on the
  // file as it stands then (another process may have just made them).
  const ConfigLock lock = ConfigLock::acquire(p);
  cfg = read_record(p, changed);
  if (changed) cfg.save();
  return cfg;
}

Reload ServerConfig::reload_if_changed() {
  const std::optional<FileStamp> now = stamp_of(path);
  if (now == file.stamp) return Reload::unchanged;
  // Whatever comes of it, this file is the one compared with from now on.
  file = FileVersion{.stamp = now};
  try {
    std::optional<FileText> read = read_config_file(path);
    // Gone may mean an editor between removing and writing: losing every user
    // and the secret to that moment would end every session.
    if (!read) throw ConfigError(path.string() + " is missing");
    file = std::move(read->version);
    bool changed = false;
    ServerConfig fresh = from_text(path, read->text, changed);
    fresh.token_override = std::move(token_override);
    if (fresh.token_override) fresh.client_token = *fresh.token_override;
    fresh.file = std::move(file);
    *this = std::move(fresh);
    return Reload::taken;
  } catch (const ConfigError& e) {
    refusal = e.what();
    return Reload::refused;
  }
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
  if (const auto token = env("VASMID_CLIENT_TOKEN"); !token.empty()) {
    token_override = std::string(token);
    client_token = *token_override;
  }
}

void ServerConfig::save() {
  // The operator's file stays as it is until it can be read again.
  if (!refusal.empty()) throw ConfigError(refusal + "; not overwritten");
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  json::Object top;
  top.append_new("users", users);
  top.append_new("client_token", client_token);
  top.append_new("secret", secret);
  top.append_new("session_hours", json::Value(session_hours));
  file = write_config_file(path, json::dump_indented(json::Value(std::move(top))));
}

void ServerConfig::set_user(std::string_view name, std::string_view password) {
  // Hashed before the entry is touched, so a failure of the random source leaves users as it was.
  std::string hash = hash_password(password);
  entry_for(users, name).set("pw", std::move(hash));
  save();
}

// The file is written only if an entry was really removed.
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

// The pointer leads into users, so do not use it after that entry is removed or replaced.
const json::Object* ServerConfig::user(std::string_view name) const {
  const json::Value* v = users.find(name);
  return v ? v->if_object() : nullptr;
}

}  // namespace vasmid::accounts
