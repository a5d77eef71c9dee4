#pragma once
// The configuration folder and config.json: accounts, the client token, the
// session-signing secret and the session lifetime. A ServerConfig lives on the
// loop thread and nothing in it waits. Other processes (the command line beside
// a running server) change the same file: each read-modify-write runs under
// ConfigLock on the file as it stands, see reload_if_changed and change_locked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/config_file.hpp"
#include "json/value.hpp"

namespace vasmid::accounts {

// config.json could not be read or holds something unusable; the message names
// the file and the cause.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What reload_if_changed found.
enum class Reload {
  unchanged,  // the file is the one last read or written
  taken,      // another process changed it; the record now holds it
  refused,    // it changed into something load refuses, or went away; see refusal
};

// An operation that needs an existing user was given an unknown name.
class UserNotFound : public std::runtime_error {
 public:
  explicit UserNotFound(std::string name) : std::runtime_error("no such user: " + name), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The configuration folder: $VASMID_SERVER_HOME taken as it stands, or
// ~/.vasmid-server when unset or empty. Created with its parents and set to
// mode 0700 on every call (a failed mode change is ignored); a folder that
// cannot be created throws std::filesystem::filesystem_error.
std::filesystem::path home_dir();

struct ServerConfig {
  std::filesystem::path path;
  // User name -> user entry (always an object: "pw", "totp", "recovery",
  // "last_step" and any key kept as found), in the order of addition.
  json::Object users;
  std::string client_token;
  std::string secret;
  std::int64_t session_hours = 168;

  // Reads path (default: config.json in home_dir()); a missing file counts as
  // {}. A missing secret or client token is made and the file written;
  // otherwise nothing is written. Throws ConfigError.
  static ServerConfig load(const std::optional<std::filesystem::path>& path = std::nullopt);

  // VASMID_ADMIN_USER + VASMID_ADMIN_PASSWORD create or re-hash that user
  // (written only when the stored hash does not match); VASMID_CLIENT_TOKEN
  // replaces the client token in memory, for the life of the record: the next
  // save stores it, and a reload keeps it.
  void apply_env();

  // Writes the whole record, mode 0600 from the first byte on, and replaces
  // config.json only once the new text is on disk. While a changed file is
  // refused it throws ConfigError instead and leaves the file alone.
  void save();

  // A stat of config.json, compared with the file this record last read or
  // wrote (device, inode, size, modification time). When it differs the file
  // is read as load reads it and replaces the record, VASMID_CLIENT_TOKEN
  // kept; nothing is written (a secret or token that the file lacks is made
  // in memory and stored by the next save). A file that load would refuse,
  // or none at all, is not taken: the record stays, refusal names the cause,
  // and save refuses until a readable file has been taken. Reports each
  // changed file once; never throws for what it finds in the file.
  Reload reload_if_changed();

  // Sets the password; the entry's other keys (two-factor ones included, see
  // two_factor.hpp) stay.
  void set_user(std::string_view name, std::string_view password);
  bool remove_user(std::string_view name);
  // check_password against password_hash(name): an unknown name costs what a
  // wrong password costs, so the answer's timing does not tell which names exist.
  bool check_user(std::string_view name, std::string_view password) const;
  // A copy of the user's "pw" when it is a non-empty text; nullopt for an
  // unknown name, an entry without "pw", or an empty or non-text one.
  std::optional<std::string> password_hash(std::string_view name) const;
  // A new 32-character client token, saved.
  std::string rotate_token();

  // The entry of a user, or nullptr.
  const json::Object* user(std::string_view name) const;

  // Kept by this process, never written to the file.
  // VASMID_CLIENT_TOKEN as apply_env took it.
  std::optional<std::string> token_override;
  // config.json as this record last read or wrote it.
  FileVersion file;
  // Why the file on disk is not taken; empty while the record holds it.
  std::string refusal;
};

// Runs change() as one read-modify-write of config.json between processes:
// under the lock, on the file as it stands now. A file that cannot be taken
// fails it with ConfigError before anything changes. Blocks the thread while
// another process holds the lock (at most LOCK_WAIT).
template <class Change>
decltype(auto) change_locked(ServerConfig& cfg, Change&& change) {
  const ConfigLock lock = ConfigLock::acquire(cfg.path);
  if (cfg.reload_if_changed() == Reload::refused) throw ConfigError(cfg.refusal);
  return std::forward<Change>(change)();
}

}  // namespace vasmid::accounts
