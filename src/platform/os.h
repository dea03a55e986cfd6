#pragma once
// The few operating-system facilities that common code needs; one implementation per platform.

#include <ctime>
#include <string_view>

namespace nodeward::os {

// The operating system's number of the calling thread (small and readable in log records).
long current_thread_number();

// Broken-down local time of a moment.
std::tm local_time(std::time_t moment);

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

}  // namespace nodeward::os
