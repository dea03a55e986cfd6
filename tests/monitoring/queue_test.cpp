/*
 * Tests DicomNodesQueue with an injected check procedure in place of the real probes. GatedChecks
 * blocks each check until the test grants permits, and it records start order, finish order and
 * peak concurrency. That shows how many checks run at once, which item a freed worker takes and
 * whether destruction waits for running checks. Other tests cover logging of failed checks and the
 * CPU time of idle workers, measured with getrusage.
 */
#include "service/queue.h"

#include "logger.h"
#include "monitoring/log_records.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;

DicomNode make_node(const std::string& ae) {
    return DicomNode(ae, "127.0.0.1", 104, "", 1, 5, "CALLER");
}

// A check procedure that holds each check until the test lets it go.
class GatedChecks {
public:
    // Each permit releases exactly one check. Start and peak are recorded before blocking, finish
    // after.
    void operator()(const DicomNode& node) {
        std::unique_lock hold(mutex_);
        started_.push_back(node.ae_title);
        ++running_;
        max_running_ = std::max(max_running_, running_);
        // Wakes wait_started callers so they see this start.
        changed_.notify_all();
        // The predicate covers spurious wakeups and permits granted before this check arrived.
        changed_.wait(hold, [this] { return permits_ > 0; });
        --permits_;
        --running_;
        finished_.push_back(node.ae_title);
        changed_.notify_all();
    }

    void permit(int count) {
        std::scoped_lock hold(mutex_);
        permits_ += count;
        changed_.notify_all();
    }
    // Gives up after 5 s and returns false, so the ASSERT fails instead of the test hanging.
    bool wait_started(std::size_t count) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, 5s, [&] { return started_.size() >= count; });
    }
    bool wait_finished(std::size_t count) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, 5s, [&] { return finished_.size() >= count; });
    }
    std::vector<std::string> started() const {
        std::scoped_lock hold(mutex_);
        return started_;
    }
    std::vector<std::string> finished() const {
        std::scoped_lock hold(mutex_);
        return finished_;
    }
    int max_running() const {
        std::scoped_lock hold(mutex_);
        return max_running_;
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::vector<std::string> finished_;
    int running_ = 0;
    int max_running_ = 0;
    int permits_ = 0;
};

// Seven items and a peak of four: four checks start and the rest wait. One permit frees one
// worker, which takes E, the next item. A is queued twice and checked twice.
TEST(DicomNodesQueue, FourSlowChecksOccupyThePoolAndTheRestWaitInOrder) {
    GatedChecks checks;
    DicomNodesQueue queue([&checks](const DicomNode& node) { checks(node); });
    for (const char* ae : {"A", "B", "C", "D", "E", "F", "A"}) {
        queue.schedule_next_check(make_node(ae));  // returns although every worker is busy
    }
    ASSERT_TRUE(checks.wait_started(4));
    auto first = checks.started();
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{"A", "B", "C", "D"}))
        << "all four workers hold a check, the other items wait";

    checks.permit(1);
    ASSERT_TRUE(checks.wait_started(5));
    EXPECT_EQ(checks.started()[4], "E") << "the next item in order goes to the freed worker";

    // 100 permits are more than enough to release every remaining check.
    checks.permit(100);
    ASSERT_TRUE(checks.wait_finished(7));
    auto started = checks.started();
    EXPECT_EQ(std::count(started.begin(), started.end(), "A"), 2) << "a node queued twice is checked twice";
    EXPECT_EQ(checks.max_running(), 4);
}

// A std::exception is logged with its message; the int is logged as "unknown failure". FINE sets
// `done` only after all six failing items were queued ahead of it.
TEST(DicomNodesQueue, AFailedCheckIsLoggedAndTheWorkerGoesOn) {
    testing::TempFolder folder;
    ASSERT_TRUE(logger::open_log_file(folder / "NODEWARD.log"));
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    {
        DicomNodesQueue queue([&](const DicomNode& node) {
            if (node.ae_title == "THROWS") {
                throw std::runtime_error("connection refused");
            }
            if (node.ae_title == "ODD") {
                throw 42;
            }
            std::scoped_lock hold(mutex);
            done = true;
            done_changed.notify_all();
        });
        // More failures than workers: if a failure ended its worker, the last item would wait.
        for (int i = 0; i < 5; ++i) {
            queue.schedule_next_check(make_node("THROWS"));
        }
        queue.schedule_next_check(make_node("ODD"));
        queue.schedule_next_check(make_node("FINE"));
        // `hold` is declared after the queue, so it unlocks before the queue's destructor runs at
        // the end of the block.
        std::unique_lock hold(mutex);
        ASSERT_TRUE(done_changed.wait_for(hold, 5s, [&] { return done; }));
    }
    // The log is closed before it is read back.
    logger::close_log_file();
    auto errors = testing::logged_messages(folder / "NODEWARD.log", "ERROR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Check of THROWS failed: connection refused"), 5);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Check of ODD failed: unknown failure"), 1);
    EXPECT_EQ(errors.size(), 6u);
}

// The queue is destroyed while four checks are blocked. Permits granted afterwards let those
// checks end.
TEST(DicomNodesQueue, DestructionWaitsForChecksInProgress) {
    GatedChecks checks;
    auto queue = std::make_unique<DicomNodesQueue>([&checks](const DicomNode& node) { checks(node); });
    for (const char* ae : {"A", "B", "C", "D", "E", "F"}) {
        queue->schedule_next_check(make_node(ae));
    }
    ASSERT_TRUE(checks.wait_started(4));
    // The reset runs on its own thread because the destructor blocks until running checks end.
    // They end only once the main thread grants permits.
    std::jthread destroyer([&queue] { queue.reset(); });
    checks.permit(100);
    destroyer.join();
    // Every check that began also ended before the queue went away; items still waiting when
    // the stop came were dropped.
    EXPECT_EQ(checks.finished().size(), checks.started().size());
    EXPECT_GE(checks.started().size(), 4u);
}

// Returns the process's user plus system CPU time in seconds. For example, 1 s 250000 µs user plus
// 0 s 500000 µs system gives 1.75.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(DicomNodesQueue, IdleWorkersUseNoProcessorTime) {
    DicomNodesQueue queue([](const DicomNode&) {});
    const double before = process_cpu_seconds();
    // Measuring idleness needs time to pass; 300 ms of busy polling by four threads would cost
    // far more than the limit.
    std::this_thread::sleep_for(300ms);
    // With four idle workers the process may use under 0.03 s of CPU in 300 ms.
    EXPECT_LT(process_cpu_seconds() - before, 0.03);
}

}  // namespace
}  // namespace nodeward
