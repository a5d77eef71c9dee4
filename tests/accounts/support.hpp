/*
 * Clears the variables the configuration reads and gives tests plain helpers to write a file, read
 * it back byte for byte and look at its permission bits.
 */
#pragma once
// The accounts tests' environment and file inspection.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_env.hpp"

namespace vasmid::accounts::testing {

using test_support::EnvGuard;
using test_support::TempDir;

// The variables that change what ServerConfig does, cleared for one test.
struct CleanEnv {
  EnvGuard home{"VASMID_SERVER_HOME", std::nullopt};
  EnvGuard user{"VASMID_ADMIN_USER", std::nullopt};
  EnvGuard password{"VASMID_ADMIN_PASSWORD", std::nullopt};
  EnvGuard token{"VASMID_CLIENT_TOKEN", std::nullopt};
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // Outside the 07777 range, so a missing file matches no expected mode.
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

}  // namespace vasmid::accounts::testing
