/*
 * Keeps a user's second factor in three keys of the JSON entry, edited in place inside cfg.users
 * and then written out by cfg.save(). enable_2fa fills the keys, check_2fa uses them up and
 * reset_2fa drops them. A code is tried as a one-time code first and as a recovery code only when
 * that fails; a refused code changes and saves nothing.
 */
#include "accounts/two_factor.hpp"

#include "accounts/totp.hpp"
#include "json/convert.hpp"

namespace vasmid::accounts {

std::string_view name_of(SecondFactor factor) {
  switch (factor) {
    case SecondFactor::totp:
      return "totp";
    case SecondFactor::recovery:
      return "recovery";
    case SecondFactor::none:
      break;
  }
  return "";
}

bool has_2fa(const ServerConfig& cfg, std::string_view name) {
  const json::Object* entry = cfg.user(name);
  return entry && !json::is_empty(entry->find("totp"));
}

void enable_2fa(ServerConfig& cfg, std::string_view name, std::string_view totp_secret,
                const std::vector<std::string>& recovery_hashes, std::int64_t step) {
  json::Value* v = cfg.users.find(name);
  if (!v || !v->is_object()) throw UserNotFound(std::string(name));
  json::Object& entry = v->as_object();
  json::Array hashes(recovery_hashes.begin(), recovery_hashes.end());
  entry.set("totp", totp_secret);
  entry.set("recovery", std::move(hashes));
  entry.set("last_step", json::Value(step));
  cfg.save();
}

bool reset_2fa(ServerConfig& cfg, std::string_view name) {
  json::Value* v = cfg.users.find(name);
  json::Object* entry = v ? v->if_object() : nullptr;
  // An entry with other keys but no second factor still passes, is saved and gives true.
  if (!entry || entry->empty()) return false;
  entry->erase("totp");
  entry->erase("recovery");
  entry->erase("last_step");
  cfg.save();
  return true;
}

SecondFactor check_2fa(ServerConfig& cfg, std::string_view name, std::string_view code, std::optional<double> at) {
  json::Value* v = cfg.users.find(name);
  json::Object* entry = v ? v->if_object() : nullptr;
  if (!entry) return SecondFactor::none;
  const json::Value* totp_value = entry->find("totp");
  // A missing key has to count as empty here, since totp_value is dereferenced next.
  if (json::is_empty(totp_value)) return SecondFactor::none;
  const std::string* totp_secret = totp_value->if_string();
  if (!totp_secret) throw json::ConversionError("the stored one-time code secret is not text");

  const json::Value* last = entry->find("last_step");
  // Without a stored step, -1 excludes none. At 3000 seconds the step is 100 and verify tries 99
  // to 101; a last_step of 100 leaves only 101.
  const std::int64_t last_step = last ? json::to_integer(*last) : -1;
  if (const auto step = totp::verify(*totp_secret, code, last_step, at)) {
    entry->set("last_step", json::Value(*step));
    cfg.save();
    return SecondFactor::totp;
  }

  const std::string hash = totp::hash_recovery(code);
  json::Value* stored = entry->find("recovery");
  json::Array* hashes = stored ? stored->if_array() : nullptr;
  const auto is_used = [&](const json::Value& h) {
    // Entries that are not text never match and stay in the list.
    const std::string* s = h.if_string();
    return s && *s == hash;
  };
  // Every equal entry goes; the others keep their order.
  if (hashes && std::erase_if(*hashes, is_used) > 0) {
    cfg.save();
    return SecondFactor::recovery;
  }
  return SecondFactor::none;
}

}  // namespace vasmid::accounts
