#pragma once
// What the service entry needs of the platform: running under the service manager, the console
// interrupt, service registration and the system-log start entry. One implementation per
// platform: host_posix.cpp (systemd, signals, syslog) and host_windows.cpp (service control
// manager, console handler, event log).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nodeward::host {

inline constexpr const char* SERVICE_NAME = "NODEWARD";
inline constexpr const char* DISPLAY_NAME = "NODEWARD";
inline constexpr const char* SERVICE_DESCRIPTION = "Monitors the availability of DICOM nodes in a network.";

// An auto-reset event: signal() wakes one wait, which then resets it.
class StopEvent {
public:
    void signal() {
        {
            std::scoped_lock lock(mutex_);
            signalled_ = true;
        }
        changed_.notify_all();
    }

    // True when the event was signalled within the time-out (and is reset again).
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
        signalled_ = false;
        return true;
    }

private:
    std::mutex mutex_;  // guards signalled_
    std::condition_variable changed_;
    bool signalled_ = false;
};

// First thing in main, before any thread exists: routes the interrupt and stop signals to the
// waits below instead of to whichever thread happens to run.
void prepare_process();

// Service mode: hands control to the service manager, which runs service_main with the stop
// event that its stop request signals. Writes the start entry to the system log before
// service_main runs. Returns the process's exit status when the service has ended.
int run_service(const std::function<void(StopEvent&)>& service_main);

// Console mode: sleeps in 5-second steps until the interrupt signal (Ctrl+C, or a termination
// request) arrives, then runs on_interrupt on this thread and ends the process with status 0.
[[noreturn]] void run_console(const std::function<void()>& on_interrupt);

// Service management (install, remove); returns the exit status.
int manage_service(const std::vector<std::string>& arguments);

}  // namespace nodeward::host
