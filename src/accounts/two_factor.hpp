#pragma once
// The second factor of a user entry: a TOTP secret ("totp"), the hashes of the
// unused recovery codes ("recovery") and the step of the last accepted one-time
// code ("last_step", the replay guard). Each operation runs to its end without
// a wait, so the replay guard and the single use of a recovery code hold on the
// one loop: a second attempt with the same code sees the first one's change.
// The changing ones save the configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/config.hpp"

namespace vasmid::accounts {

// What a code given as the second factor turned out to be.
enum class SecondFactor {
  none,      // neither: refused
  totp,      // an accepted one-time code; its step is stored
  recovery,  // a recovery code, now used up
};

// "totp", "recovery", or "" for none.
std::string_view name_of(SecondFactor factor);

// True when the user has a TOTP secret.
bool has_2fa(const ServerConfig& cfg, std::string_view name);
// Throws UserNotFound for an unknown name.
void enable_2fa(ServerConfig& cfg, std::string_view name, std::string_view totp_secret,
                const std::vector<std::string>& recovery_hashes, std::int64_t step);
// Removes totp, recovery and last_step; false for an unknown name or an entry without keys.
bool reset_2fa(ServerConfig& cfg, std::string_view name);
// at: the clock for the one-time code (unset: now).
SecondFactor check_2fa(ServerConfig& cfg, std::string_view name, std::string_view code,
                       std::optional<double> at = std::nullopt);

}  // namespace vasmid::accounts
