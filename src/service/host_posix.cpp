// Linux: systemd runs the service in the foreground and asks it to stop with SIGTERM; the start
// entry goes to syslog; install/remove write and delete the systemd unit.
#include "service/host.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace nodeward::host {

namespace {

constexpr const char* UNIT_FILE = "nodeward.service";
constexpr const char* UNIT_DIR_VARIABLE = "NODEWARD_SYSTEMD_UNIT_DIR";
constexpr int STEP_SECONDS = 5;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits up to `seconds` for SIGINT or SIGTERM; returns the signal, or 0 on a time-out.
int wait_for_stop_signal(int seconds) {
    const sigset_t set = stop_signals();
    timespec step{seconds, 0};
    while (true) {
        const int signal_number = ::sigtimedwait(&set, nullptr, &step);
        if (signal_number > 0) return signal_number;
        if (errno == EAGAIN) return 0;
        // EINTR: some other signal; wait again.
    }
}

std::filesystem::path unit_dir() {
    const char* dir = std::getenv(UNIT_DIR_VARIABLE);
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/etc/systemd/system";
}

std::string unit_text(const std::filesystem::path& program) {
    return std::string("[Unit]\n") + "Description=" + SERVICE_DESCRIPTION + "\n" +
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + program.string() + "\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int install() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::cerr << "Cannot find this program's path: " << error.message() << "\n";
        return 1;
    }
    const auto unit = unit_dir() / UNIT_FILE;
    std::filesystem::create_directories(unit.parent_path(), error);
    std::ofstream out(unit, std::ios::trunc);
    out << unit_text(program);
    out.close();
    if (!out) {
        std::cerr << "Cannot write " << unit.string() << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "Service " << SERVICE_NAME << " installed as " << unit.string() << "\n"
              << "Start it with: systemctl daemon-reload && systemctl enable --now nodeward\n";
    return 0;
}

int remove() {
    const auto unit = unit_dir() / UNIT_FILE;
    std::error_code error;
    if (!std::filesystem::remove(unit, error)) {
        std::cerr << "Service " << SERVICE_NAME << " is not installed (" << unit.string()
                  << (error ? ": " + error.message() : std::string(" does not exist")) << ")\n";
        return 1;
    }
    std::cout << "Service " << SERVICE_NAME << " removed (" << unit.string() << ")\n"
              << "Run systemctl daemon-reload to let systemd forget it.\n";
    return 0;
}

}  // namespace

void prepare_process() {
    // A peer that closes its end while DCMTK writes must cost that check, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked here, inherited by every thread created later, and taken only by sigtimedwait.
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_service(const std::function<void(StopEvent&)>& service_main) {
    ::openlog(SERVICE_NAME, LOG_PID, LOG_DAEMON);
    ::syslog(LOG_INFO, "The %s service has started.", SERVICE_NAME);
    ::closelog();

    StopEvent stop;
    // Plays the service manager: SIGTERM (or SIGINT) is the stop request.
    std::jthread manager([&stop](std::stop_token token) {
        while (!token.stop_requested()) {
            if (wait_for_stop_signal(1) != 0) {
                stop.signal();
                return;
            }
        }
    });
    service_main(stop);
    manager.request_stop();
    return 0;
}

void run_console(const std::function<void()>& on_interrupt) {
    // SIGTERM (kill, systemd) ends a console run the same way as Ctrl+C.
    while (wait_for_stop_signal(STEP_SECONDS) == 0) {
    }
    on_interrupt();
    std::exit(0);
}

int manage_service(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "install") return install();
    if (arguments.size() == 1 && arguments[0] == "remove") return remove();
    std::cerr << "Usage: nodeward-service             run as the system service\n"
                 "       nodeward-service console     run in this console (Ctrl+C stops)\n"
                 "       nodeward-service install     register the systemd service\n"
                 "       nodeward-service remove      unregister it\n";
    return 2;
}

}  // namespace nodeward::host
