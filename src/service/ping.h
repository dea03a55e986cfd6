#pragma once
// Runs the platform's ping utility; one implementation per platform (ping_posix.cpp,
// ping_windows.cpp).

#include <string>

namespace nodeward {

// Starts the ping utility without a shell for one echo request to `host` with a wait of about
// one second, discards its output and waits for it. True only when it exits with status 0; a
// utility that cannot be started gives false. The host must already be checked by the caller.
bool run_ping_utility(const std::string& host);

}  // namespace nodeward
