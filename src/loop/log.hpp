#pragma once
// The one logger of the system, named "vasmid_server".

#include <spdlog/logger.h>

#include <exception>
#include <string_view>

namespace vasmid {

// The logger registered as "vasmid_server". A host program may register its own
// logger under that name first; otherwise one writing to standard error at info
// level is created on first use.
spdlog::logger& log();

// An error line "with the stack trace": text at error level, followed by a
// line naming the failure's type and its message, the way a traceback ends.
void log_failure(std::string_view text, const std::exception_ptr& failure);

}  // namespace vasmid
