/*
 * Starts the configurator. It shows a splash screen, opens the single connection to the service
 * through the hooks, and keeps the splash up until SPLASH_MINIMUM has passed since start_time. On
 * failure it shows the critical box, writes the reason to the error stream if one is set, and
 * returns 1. On success it hands the connection to the main window, runs the event loop and
 * returns 0.
 */
#include "configurator/startup.h"

#include "configurator/nodeward_ui.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QPixmap>
#include <QSettings>
#include <QSplashScreen>

#include <exception>
#include <iostream>
#include <thread>

// The resources live in a static library; without this nothing pulls them into the program.
static void load_configurator_resources() { Q_INIT_RESOURCE(resources); }

namespace nodeward::configurator {

StartupHooks default_startup_hooks() {
    StartupHooks hooks;
    // This may throw; run_configurator catches that and also treats a null result as a failure.
    hooks.connect = [] { return channel::Client::connect(channel::CONTROL_HOST, channel::control_port()); };
    hooks.show_critical = [](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Critical, title, text);
        box.exec();
    };
    hooks.run_event_loop = [] { return QApplication::exec(); };
    hooks.error_stream = &std::cerr;
    return hooks;
}

QString connection_failure_text(const std::string& description) {
    return QStringLiteral("The application cannot start, because it cannot connect with the NODEWARD service. "
                          "\n\nReason: ") +
           QString::fromStdString(description);
}

void splashscreen_wait(StartClock::time_point start_time) {
    // Events are processed between the 10 ms sleeps so the splash keeps repainting. A start time
    // already 2000 ms back skips the loop.
    while (StartClock::now() - start_time < SPLASH_MINIMUM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QApplication::processEvents();
    }
}

int run_configurator(QApplication& app, StartClock::time_point start_time, StartupHooks hooks) {
    load_configurator_resources();
    app.setFont(QFont(QStringLiteral("Segoe UI"), 9));
    QSettings window_settings(QStringLiteral("Brenvald"), QStringLiteral("NODEWARD"));

    QSplashScreen splash(QPixmap(QString::fromLatin1(SPLASH_RESOURCE)), Qt::WindowStaysOnTopHint);
    splash.show();

    std::unique_ptr<channel::Client> connection;
    std::string failure;
    // Every exception, standard or not, becomes failure text, so the failure box is shown instead
    // of the exception leaving the function.
    try {
        connection = hooks.connect();
        if (!connection) {
            failure = "no connection was made";
        }
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }

    if (!connection) {
        // The splash is held for its minimum even on failure. It stays on top, so it is closed
        // before the modal box appears.
        splashscreen_wait(start_time);
        splash.close();
        hooks.show_critical(QString::fromLatin1(FAILURE_TITLE), connection_failure_text(failure));
        if (hooks.error_stream != nullptr) {
            *hooks.error_stream << failure << '\n' << std::flush;
        }
        return 1;
    }

    splashscreen_wait(start_time);
    // The window takes the connection. form lives in this frame, so it outlives the event loop
    // below.
    NodewardUi form(window_settings, std::move(connection));
    // finish hides the splash once the main window is shown.
    splash.finish(&form);
    form.show();
    hooks.run_event_loop();  // its result is not the program's
    return 0;
}

}  // namespace nodeward::configurator
