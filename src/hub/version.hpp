#pragma once
// The version text sent to browsers in the state message and by /api/me, and
// the package's version.

#include <string_view>

namespace vasmid::hub {

inline constexpr std::string_view SERVER_VERSION = "0.22.0";

}  // namespace vasmid::hub
