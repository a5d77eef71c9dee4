#pragma once
// Whole-file reading and crash-safe replacement of the state files.

#include <filesystem>
#include <string>
#include <string_view>

namespace vasmid::hub {

// The sibling a file is written through: its last suffix replaced by ".tmp"
// (appended when it has none): state.json -> state.tmp.
std::filesystem::path temp_sibling(const std::filesystem::path& file);

// Writes text to the temporary sibling, flushes it to disk and renames it over
// file, so the file always holds its old or its new complete text. Throws
// std::system_error; the sibling may then be left behind.
void replace_file(const std::filesystem::path& file, std::string_view text);

// The whole content of a file; throws std::system_error.
std::string read_file(const std::filesystem::path& file);

}  // namespace vasmid::hub
