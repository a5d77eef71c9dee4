#pragma once
// The vasmid-server command: first set-up (init), the server (serve), users
// (user) and the client token (token). Runs on the main thread alone; for
// serve it hands that thread to the HTTP server until the server stops.

#include <string>
#include <vector>

namespace vasmid::cli {

// Parses args (without the program name), points the configuration folder at
// --home, loads config.json (creating it when missing) and runs the command.
// 0: done (--help included); 1: no command (help printed); 2: a usage error,
// after the parser has written its message and the usage text to the error
// stream.
// Failures of the operations it calls propagate: a config.json that cannot be
// read, end of input at a prompt, a VASMID_PORT that is no integer, and the
// ExitRequest{1, NO_USERS} (exit_request.hpp) when serve finds no user.
int main(const std::vector<std::string>& args);
int main(int argc, const char* const* argv);

// The program's entry: main(argc, argv) with every failure turned into an exit
// status. An ExitRequest writes its message and a line end to the error
// stream and yields its status; any other failure writes a diagnostic there
// and yields 1.
int run_program(int argc, const char* const* argv);

}  // namespace vasmid::cli
