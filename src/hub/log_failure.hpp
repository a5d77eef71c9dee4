#pragma once
// Error lines "with the stack trace": the text, then the failure's type and message.

#include <exception>
#include <string_view>

namespace vasmid::hub {

// Logs `text` at error level followed by a line naming the exception's type and
// its message, in the way a traceback ends.
void log_failure(std::string_view text, const std::exception_ptr& failure);

// True while handling a cancellation of the waiting task; handlers that swallow
// ordinary errors rethrow these.
bool handling_cancellation();

}  // namespace vasmid::hub
