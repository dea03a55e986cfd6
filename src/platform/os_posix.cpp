/*
 * This POSIX version takes thread numbers from the gettid system call and local time from the
 * reentrant localtime_r.
 */
#include "platform/os.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nodeward::os {

long current_thread_number() { return static_cast<long>(::syscall(SYS_gettid)); }

std::tm local_time(std::time_t moment) {
    std::tm result{};
    ::localtime_r(&moment, &result);
    return result;
}

std::string_view line_end() { return "\n"; }

}  // namespace nodeward::os
