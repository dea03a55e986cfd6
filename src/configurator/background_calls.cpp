/*
 * Runs work on a pool of at most four threads and turns every result or exception into a
 * CallOutcome. The done callback is then queued to receiver_, so it runs on receiver_'s thread,
 * where the QPointer to the context is checked before calling it.
 */
#include "configurator/background_calls.h"

#include "channel/errors.h"

#include <exception>

namespace nodeward::configurator {

BackgroundCalls::BackgroundCalls() { pool_.setMaxThreadCount(4); }

// Blocks until every started task has finished, so no task posts to receiver_ after it is gone.
BackgroundCalls::~BackgroundCalls() { pool_.waitForDone(); }

void BackgroundCalls::run(QObject* context, std::function<std::string()> work,
                          std::function<void(const CallOutcome&)> done) {
    QPointer<QObject> guarded_context(context);
    // The lambda is mutable so that done can be moved again into the queued callback.
    pool_.start([this, guarded_context, work = std::move(work), done = std::move(done)]() mutable {
        CallOutcome outcome;
        try {
            outcome.text = work();
            outcome.ok = true;
        } catch (const channel::EndOfStream& failure) {
            outcome.text = failure.what();
            outcome.connection_lost = true;
        } catch (const std::exception& failure) {
            outcome.text = failure.what();
        } catch (...) {
            outcome.text = "unknown failure";
        }
        // The context is looked at only on the GUI thread, where it is destroyed.
        QMetaObject::invokeMethod(
            &receiver_,
            [guarded_context, done = std::move(done), outcome = std::move(outcome)] {
                // A destroyed context leaves the QPointer null; done then never runs and the
                // outcome is dropped.
                if (guarded_context) {
                    done(outcome);
                }
            },
            Qt::QueuedConnection);
    });
}

bool BackgroundCalls::wait_for_idle(int milliseconds) { return pool_.waitForDone(milliseconds); }

}  // namespace nodeward::configurator
