#pragma once
// The configurator's launch: splash screen for at least two seconds, the one connection to the
// service, the failure box when the service cannot be reached, and the hand-over to the main
// window. The parts that block or leave the process come in as hooks so tests can replace them.

#include "channel/client.h"

#include <QString>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

class QApplication;

namespace nodeward::configurator {

// Monotonic, so a change of the system time cannot stretch the splash screen.
using StartClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds SPLASH_MINIMUM{2000};
inline constexpr const char* SPLASH_RESOURCE = ":/icons/img/SplashScreen.bmp";
inline constexpr const char* FAILURE_TITLE = "Cannot start application";

struct StartupHooks {
    // Opens the connection to the service; throws when it cannot.
    std::function<std::unique_ptr<channel::Client>()> connect;
    // Shows the critical box and returns when the user has closed it.
    std::function<void(const QString& title, const QString& text)> show_critical;
    // Runs the event loop once the main window is shown.
    std::function<int()> run_event_loop;
    std::ostream* error_stream = nullptr;
};

// Connects to 127.0.0.1 on the control port, shows a real message box, runs QApplication::exec,
// writes to std::cerr.
StartupHooks default_startup_hooks();

// The text of the failure box for a connection failure's description.
QString connection_failure_text(const std::string& description);

// Processes events in 10 ms steps until SPLASH_MINIMUM has passed since start_time; returns at
// once, without processing events, when that is already so.
void splashscreen_wait(StartClock::time_point start_time);

// Everything after the application object and the start time exist: font, window settings,
// splash screen, connection, then either the failure box (result 1) or the main window and the
// event loop (result 0).
int run_configurator(QApplication& app, StartClock::time_point start_time, StartupHooks hooks);

}  // namespace nodeward::configurator
