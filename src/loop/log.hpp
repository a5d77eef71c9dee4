#pragma once
// The one logger of the system, named "vasmid_server".

#include <spdlog/logger.h>

namespace vasmid {

// The logger registered as "vasmid_server". A host program may register its own
// logger under that name first; otherwise one writing to standard error at info
// level is created on first use.
spdlog::logger& log();

}  // namespace vasmid
