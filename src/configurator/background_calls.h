#pragma once
// Runs control-channel calls that may take long (test mail, checks) on worker threads and hands
// their outcome back to the GUI thread. Owned by the GUI thread; its destructor waits for the
// calls still running, so close their connection first to make that short.

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <string>

namespace nodeward::configurator {

struct CallOutcome {
    bool ok = false;
    // The work's result when ok, else the failure's description.
    std::string text;
    // The failure was the end of the connection to the service.
    bool connection_lost = false;
};

class BackgroundCalls {
public:
    BackgroundCalls();
    ~BackgroundCalls();
    BackgroundCalls(const BackgroundCalls&) = delete;
    BackgroundCalls& operator=(const BackgroundCalls&) = delete;

    // Runs `work` on a worker thread; any exception it throws becomes a failed outcome. `done`
    // then runs on the GUI thread, unless `context` has been destroyed by then.
    void run(QObject* context, std::function<std::string()> work, std::function<void(const CallOutcome&)> done);

    // Waits until no call runs (tests).
    bool wait_for_idle(int milliseconds);

private:
    QObject receiver_;  // lives on the GUI thread and outlives every queued outcome
    QThreadPool pool_;
};

}  // namespace nodeward::configurator
