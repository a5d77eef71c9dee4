#include "cli/prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace vasmid::cli {

namespace {

// One code point of UTF-8 at text[i]: its value and length, or -1 and 1 for a
// byte that starts no valid sequence (overlong forms and surrogates included).
struct Decoded {
  long code_point;
  std::size_t length;
};

Decoded decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  long value;
  long minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + length > text.size()) return {-1, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {-1, 1};
  return {value, length};
}

// The white space that the console's strip removes: the Unicode White_Space
// characters and the ASCII information separators.
bool is_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string read_from_stdin() {
  std::string line;
  if (!std::getline(std::cin, line)) throw EndOfInput();
  return line;
}

// The terminal settings in force before the echo was turned off, for the
// signal handler that puts them back before the signal takes its course.
termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction previous_actions[sizeof kRestoringSignals / sizeof kRestoringSignals[0]];

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (echo_is_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  for (std::size_t k = 0; k < std::size(kRestoringSignals); ++k) {
    if (kRestoringSignals[k] == signal_number) ::sigaction(signal_number, &previous_actions[k], nullptr);
  }
  ::raise(signal_number);
}

// Echo off on the terminal for its lifetime; the echo returns however the read ends.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t k = 0; k < std::size(kRestoringSignals); ++k) {
      // An ignored signal stays ignored: a handler would end the read with
      // EINTR, and the echo would come back in the middle of the entry.
      ::sigaction(kRestoringSignals[k], nullptr, &previous_actions[k]);
      if (previous_actions[k].sa_handler != SIG_IGN) ::sigaction(kRestoringSignals[k], &action, nullptr);
    }
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    echo_is_off = active_ ? 1 : 0;
    handlers_ = true;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    if (handlers_) {
      for (std::size_t k = 0; k < std::size(kRestoringSignals); ++k) {
        ::sigaction(kRestoringSignals[k], &previous_actions[k], nullptr);
      }
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  bool handlers_ = false;
};

void print(std::string_view text) { std::cout << text << '\n'; }

}  // namespace

std::size_t count_characters(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); i += decode(utf8, i).length) ++count;
  return count;
}

std::string strip_space(std::string_view utf8) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = decode(utf8, i);
    if (!is_space(d.code_point)) {
      if (!seen) begin = i, seen = true;
      end = i + d.length;
    }
    i += d.length;
  }
  return seen ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

std::string read_line(std::string_view prompt) {
  std::cout << prompt << std::flush;
  return read_from_stdin();
}

std::string read_secret(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO)) {
    std::cout << prompt << std::flush;
    return read_from_stdin();
  }
  std::string line;
  {
    // Echo off before the prompt shows: switching discards pending input,
    // which must not take what the operator types once the prompt is there.
    EchoOff quiet;
    std::cout << prompt << std::flush;
    line = read_from_stdin();
  }
  // The line feed typed at the end was not echoed.
  std::cout << '\n' << std::flush;
  return line;
}

std::string _ask_password(std::string_view name) {
  if (const char* preset = std::getenv("VASMID_PASSWORD"); preset && *preset) return preset;
  for (;;) {
    std::string first = read_secret("Passwort f\u00fcr " + std::string(name) + ": ");
    if (count_characters(first) < 8) {
      print("Mindestens 8 Zeichen.");
      continue;
    }
    if (read_secret("Wiederholen: ") != first) {
      print("Stimmt nicht \u00fcberein.");
      continue;
    }
    return first;
  }
}

}  // namespace vasmid::cli
