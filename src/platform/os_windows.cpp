/*
 * This Windows version takes thread numbers from GetCurrentThreadId and local time from
 * localtime_s, and uses CRLF line ends.
 */
#include "platform/os.h"

#include <windows.h>

namespace nodeward::os {

long current_thread_number() { return static_cast<long>(::GetCurrentThreadId()); }

std::tm local_time(std::time_t moment) {
    std::tm result{};
    ::localtime_s(&result, &moment);
    return result;
}

std::string_view line_end() { return "\r\n"; }

}  // namespace nodeward::os
