/*
 * Runs ping once for a host through posix_spawnp and reports whether it exited with status 0. File
 * actions point the child's standard input and output at /dev/null and make its error output a
 * copy of that output. The parent waits for the child before it returns.
 */
#include "service/ping.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace nodeward {

bool run_ping_utility(const std::string& host) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The service's sockets have no business in the child; a listening one kept alive there
    // would outlive a restart of the service.
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
    pid_t child = -1;
    if (prepared) {
        // The argument vector needs non-const char pointers, hence the local arrays and the copy
        // of the host; "--" makes a host that begins with a dash an operand rather than an option.
        char program[] = "ping";
        char count_option[] = "-c";
        char count[] = "1";
        char wait_option[] = "-W";
        char wait[] = "1";
        char end_of_options[] = "--";
        std::string target = host;
        char* argv[] = {program, count_option, count,          wait_option,
                        wait,    end_of_options, target.data(), nullptr};
        if (posix_spawnp(&child, "ping", &actions, nullptr, argv, environ) != 0) child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (child <= 0) return false;

    int status = 0;
    pid_t waited = -1;
    // The wait is retried when a signal interrupts it.
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nodeward
