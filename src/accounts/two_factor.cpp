// The two-factor operations of ServerConfig. Each runs to its end without a
// wait, so the replay guard and the single use of a recovery code hold on the
// one loop: a second attempt with the same code sees the first one's change.

#include "accounts/config.hpp"

#include <vector>
#include "accounts/totp.hpp"
#include "json/convert.hpp"

namespace vasmid::accounts {

void ServerConfig::enable_2fa(std::string_view name, std::string_view totp_secret,
                              const std::vector<std::string>& recovery_hashes, std::int64_t step) {
  json::Value* v = users.find(name);
  if (!v || !v->is_object()) throw UserNotFound(std::string(name));
  json::Object& entry = v->as_object();
  json::Array hashes(recovery_hashes.begin(), recovery_hashes.end());
  entry.set("totp", totp_secret);
  entry.set("recovery", std::move(hashes));
  entry.set("last_step", json::Value(step));
  save();
}

bool ServerConfig::reset_2fa(std::string_view name) {
  json::Value* v = users.find(name);
  json::Object* entry = v ? v->if_object() : nullptr;
  if (!entry || entry->empty()) return false;
  entry->erase("totp");
  entry->erase("recovery");
  entry->erase("last_step");
  save();
  return true;
}

std::string ServerConfig::check_2fa(std::string_view name, std::string_view code, std::optional<double> at) {
  json::Value* v = users.find(name);
  json::Object* entry = v ? v->if_object() : nullptr;
  if (!entry) return "";
  const json::Value* totp_value = entry->find("totp");
  if (json::is_empty(totp_value)) return "";
  const std::string* totp_secret = totp_value->if_string();
  if (!totp_secret) throw json::ConversionError("the stored one-time code secret is not text");

  const json::Value* last = entry->find("last_step");
  const std::int64_t last_step = last ? json::to_integer(*last) : -1;
  if (const auto step = totp::verify(*totp_secret, code, last_step, at)) {
    entry->set("last_step", json::Value(*step));
    save();
    return "totp";
  }

  const std::string hash = totp::hash_recovery(code);
  json::Value* stored = entry->find("recovery");
  json::Array* hashes = stored ? stored->if_array() : nullptr;
  const auto is_used = [&](const json::Value& h) {
    const std::string* s = h.if_string();
    return s && *s == hash;
  };
  // Every equal entry goes; the others keep their order.
  if (hashes && std::erase_if(*hashes, is_used) > 0) {
    save();
    return "recovery";
  }
  return "";
}

}  // namespace vasmid::accounts
