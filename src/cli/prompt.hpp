#pragma once
// Console input of the command line: a line as typed, a password without echo.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vasmid::cli {

// Raised at end of input at a prompt: the command that asked cannot go on.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("end of input at a prompt") {}
};

// Writes the prompt (no line end, flushed) and reads one line from standard
// input without its line feed. Throws EndOfInput when the input has ended.
std::string read_line(std::string_view prompt);

// As read_line, but without echo when standard input is a terminal (the echo
// comes back afterwards, also after an interrupt); from a pipe or a file the
// line is read as it comes.
std::string read_secret(std::string_view prompt);

// A new user's password: VASMID_PASSWORD when set and not empty (taken as it
// is, no length rule); otherwise asked for twice without echo until an entry
// of at least 8 characters is repeated exactly.
std::string _ask_password(std::string_view name);

// Text helpers with the console's rules: code points of UTF-8 (an invalid byte
// counts as one), and white space as the Unicode White_Space of the console.
std::size_t count_characters(std::string_view utf8);
std::string strip_space(std::string_view utf8);

}  // namespace vasmid::cli
