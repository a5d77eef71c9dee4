// vasmid-server: the command line of the server (see cli/cli.hpp).

#include "cli/cli.hpp"

int main(int argc, char** argv) { return vasmid::cli::run_program(argc, argv); }
