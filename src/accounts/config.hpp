#pragma once
// The configuration folder and config.json: accounts, the client token, the
// session-signing secret and the session lifetime. One ServerConfig is the sole
// writer of its file; it lives on the loop thread and nothing in it waits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vasmid::accounts {

// config.json could not be read or holds something unusable; the message names
// the file and the cause.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  // replaces the client token in memory only, until the next save.
  void apply_env();

  // Writes the whole record, mode 0600 from the first byte on, and replaces
  // config.json only once the new text is on disk.
  void save() const;

  // Sets the password; the entry's other keys (two-factor ones included) stay.
  void set_user(std::string_view name, std::string_view password);
  bool has_2fa(std::string_view name) const;
  // Throws UserNotFound for an unknown name.
  void enable_2fa(std::string_view name, std::string_view totp_secret, const std::vector<std::string>& recovery_hashes,
                  std::int64_t step);
  // Removes totp, recovery and last_step; false for an unknown name or an entry without keys.
  bool reset_2fa(std::string_view name);
  // "totp" for an accepted one-time code (its step is stored), "recovery" for a
  // recovery code used up, "" for neither. at: the clock for the one-time code
  // (unset: now).
  std::string check_2fa(std::string_view name, std::string_view code, std::optional<double> at = std::nullopt);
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
};

}  // namespace vasmid::accounts
