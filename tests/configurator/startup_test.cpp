/*
 * Tests run_configurator, the start sequence, through StartupHooks that replace connecting, the
 * critical message box, the event loop and the error stream. launch records what the hooks
 * observe: the box texts, whether a splash screen was visible when the box appeared or when the
 * loop started, whether a main window was shown, and the result. Most tests set the start time 5 s
 * in the past so the minimum splash time is already over; one test measures the wait itself.
 */
#include "configurator/nodeward_ui.h"
#include "configurator/startup.h"
#include "channel/errors.h"
#include "fake_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>

#include <sstream>

namespace nodeward::configurator {
namespace {

using namespace std::chrono_literals;

bool splash_visible() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QSplashScreen*>(widget) != nullptr && widget->isVisible()) {
            return true;
        }
    }
    return false;
}

// The defaults make a hook that never runs fail its check: result stays -1, and the splash flags
// stay true where tests expect false.
struct LaunchRecord {
    int result = -1;
    std::vector<std::pair<QString, QString>> boxes;
    std::string error_output;
    bool splash_open_at_box = true;
    bool window_shown = false;
    bool splash_open_in_loop = true;
    StartClock::duration took{};
};

LaunchRecord launch(std::function<std::unique_ptr<channel::Client>()> connect, StartClock::time_point start_time) {
    LaunchRecord run;
    std::ostringstream errors;
    StartupHooks hooks;
    hooks.connect = std::move(connect);
    hooks.show_critical = [&](const QString& title, const QString& text) {
        run.splash_open_at_box = splash_visible();
        run.boxes.emplace_back(title, text);
    };
    hooks.run_event_loop = [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<NodewardUi*>(widget) != nullptr && widget->isVisible()) {
                run.window_shown = true;
            }
        }
        run.splash_open_in_loop = splash_visible();
        // The loop hook returns 42, and the success test expects 0, so the loop's own result is
        // not what run_configurator returns.
        return 42;
    };
    hooks.error_stream = &errors;
    const auto before = StartClock::now();
    run.result = run_configurator(*qApp, start_time, hooks);
    run.took = StartClock::now() - before;
    run.error_output = errors.str();
    return run;
}

TEST(Startup, UnreachableServiceIsReportedAndEndsWithStatusOne) {
    const auto start_time = StartClock::now() - 5s;  // the splash time is already over
    const LaunchRecord run = launch([]() -> std::unique_ptr<channel::Client> { throw channel::ConnectError("Connection refused"); },
                           start_time);

    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].first, "Cannot start application");
    // The reason from the exception is placed after a blank line in the box and also written
    // alone, with a newline, to the error stream.
    EXPECT_EQ(run.boxes[0].second,
              "The application cannot start, because it cannot connect with the NODEWARD service. \n\n"
              "Reason: Connection refused");
    EXPECT_EQ(run.error_output, "Connection refused\n");
    EXPECT_FALSE(run.splash_open_at_box) << "the splash screen is closed before the box";
    EXPECT_FALSE(run.window_shown);
}

TEST(Startup, AnyConnectFailureTakesTheSamePath) {
    // A plain runtime_error takes the same path as ConnectError, so any exception thrown while
    // connecting ends with status 1.
    const LaunchRecord run = launch([]() -> std::unique_ptr<channel::Client> { throw std::runtime_error("odd failure"); },
                           StartClock::now() - 5s);
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_TRUE(run.boxes[0].second.endsWith("\n\nReason: odd failure"));
    EXPECT_EQ(run.error_output, "odd failure\n");
}

TEST(Startup, ReachableServiceHandsOverToTheMainWindowAndEndsWithZero) {
    nodeward::testing::FakeService service;
    const LaunchRecord run = launch([&] { return service.connect(); }, StartClock::now() - 5s);
    EXPECT_EQ(run.result, 0) << "the event loop's own result is not passed on";
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(run.window_shown);
    EXPECT_FALSE(run.splash_open_in_loop) << "the splash screen finished on the main window";
    EXPECT_TRUE(service.was_called("register_on_status_changed_callback"));
}

TEST(Startup, SplashStaysUntilTwoSecondsAfterTheStart) {
    nodeward::testing::FakeService service;
    // Starting 1800 ms ago lets the test see both that the connect comes before the minimum splash
    // time ends and that the window waits until it has passed.
    const auto start_time = StartClock::now() - 1800ms;
    StartClock::time_point connected_at{};
    StartClock::time_point window_built_at{};
    StartupHooks hooks;
    hooks.connect = [&] {
        connected_at = StartClock::now();
        return service.connect();
    };
    hooks.show_critical = [](const QString&, const QString&) {};
    hooks.run_event_loop = [&] {
        window_built_at = StartClock::now();
        return 0;
    };
    run_configurator(*qApp, start_time, hooks);
    EXPECT_LT(connected_at - start_time, SPLASH_MINIMUM) << "the connect comes before the wait";
    EXPECT_GE(window_built_at - start_time, SPLASH_MINIMUM);
}

TEST(Startup, SplashWaitReturnsAtOnceWhenTheTimeHasPassed) {
    bool event_processed = false;
    // A zero-delay timer is queued, so whether it fired shows whether splashscreen_wait processed
    // events.
    QTimer::singleShot(0, [&] { event_processed = true; });
    const auto before = StartClock::now();
    // The deadline has already passed, so the call must return within 50 ms without running the
    // event loop.
    splashscreen_wait(StartClock::now() - SPLASH_MINIMUM);
    EXPECT_LT(StartClock::now() - before, 50ms);
    EXPECT_FALSE(event_processed) << "no events are processed when no wait is due";

    // With 100 ms still to go, the wait runs events, and the queued timer fires.
    splashscreen_wait(StartClock::now() - SPLASH_MINIMUM + 100ms);
    EXPECT_TRUE(event_processed) << "events are processed while waiting";
}

TEST(Startup, SplashImageIsInTheResources) {
    StartupHooks hooks;
    hooks.connect = []() -> std::unique_ptr<channel::Client> { throw channel::ConnectError("x"); };
    hooks.show_critical = [](const QString&, const QString&) {};
    // A failing connect is enough here, because the call only has to load the resources before the
    // splash image is looked up.
    run_configurator(*qApp, StartClock::now() - 5s, hooks);  // loads the resources
    const QPixmap splash(QString::fromLatin1(SPLASH_RESOURCE));
    EXPECT_FALSE(splash.isNull());
    // The image must load and be at least 200 pixels wide.
    EXPECT_GE(splash.width(), 200);
}

}  // namespace
}  // namespace nodeward::configurator
