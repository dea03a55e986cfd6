/*
 * Tests Scheduler against a hand-set FakeClock and a RecordingQueue, so every expectation about
 * when a node becomes due can be checked exactly. The table tests call schedule_due_nodes directly
 * and use a one-hour tick, so the scheduler's own thread, if started, makes no further pass. The
 * SchedulerThread tests start and stop that thread and check its wake-up and stop time-outs.
 * Concurrency is exercised with jthreads and with a BlockingQueue that holds a pass inside the
 * queue until it is released.
 */
#include "service/scheduler.h"

#include "fake_clock.h"
#include "monitoring/recording_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RecordingQueue;

// Positional arguments are title, host, port, description, interval, timeout, calling title and
// enabled. The interval is in minutes: 0.5 gives the 30-second period in the table test.
DicomNode make_node(const std::string& ae, double interval, bool enabled = true) {
    return DicomNode(ae, "127.0.0.1", 104, "", interval, 5, "", enabled);
}

// Table passes are driven by hand here; the thread is covered further down.
class SchedulerTable : public ::testing::Test {
protected:
    FakeClock clock;
    RecordingQueue queue;
    // A tick far longer than any test, so only the first pass of a started thread matters.
    Scheduler scheduler{queue, clock.reader(), std::chrono::hours(1)};
};

TEST_F(SchedulerTable, IntervalDecidesWhenANodeIsDueAgain) {
    struct Case {
        const char* name;
        double interval;
        double period;  // seconds from queueing to the next due moment
    };
    // Each period is the interval times 60; for example, 5 gives 300, so a node added at clock
    // 1000 is due at 1300. Zero and negative intervals give a due time at or before the moment of
    // queueing.
    const Case cases[] = {
        {"zero", 0, 0},
        {"negative", -3, -180},
        {"half a minute", 0.5, 30},
        {"five minutes", 5, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock at 1000 and a fresh queue and scheduler per case keep entries and counts
        // from leaking between cases.
        FakeClock case_clock(1000);
        RecordingQueue case_queue;
        Scheduler s(case_queue, case_clock.reader(), std::chrono::hours(1));

        const DicomNode node = make_node(c.name, c.interval);
        s.add_new_node_to_next_check(node);
        ASSERT_EQ(case_queue.size(), 1u) << "added nodes are checked at once";
        ASSERT_EQ(s.next_check_times().size(), 1u);
        EXPECT_DOUBLE_EQ(s.next_check_times()[0].next_check, 1000 + c.period);

        if (c.period > 0) {
            // Expects nothing queued one millisecond early and a check at exactly the stored time,
            // so the due test is clock >= next_check.
            case_clock.set(1000 + c.period - 0.001);
            s.schedule_due_nodes();
            EXPECT_EQ(case_queue.size(), 1u) << "not due before its time";
            case_clock.set(1000 + c.period);
        }
        s.schedule_due_nodes();
        EXPECT_EQ(case_queue.size(), 2u) << "due exactly at its time";
        // The new due time counts from the clock at this pass; for positive periods that is the
        // old due time, since the clock was set exactly to it.
        const double queued_at = case_clock.now();
        EXPECT_DOUBLE_EQ(s.next_check_times()[0].next_check, queued_at + c.period);

        if (c.period <= 0) {
            // Due again at every pass, however often the passes come.
            s.schedule_due_nodes();
            s.schedule_due_nodes();
            EXPECT_EQ(case_queue.size(), 4u);
        }
    }
}

TEST_F(SchedulerTable, NextTimeCountsFromTheMomentOfQueueingNotFromTheDueTime) {
    scheduler.add_new_node_to_next_check(make_node("LATE", 1));
    const double added = clock.now();
    clock.set(added + 1000);  // many intervals late: one check, not a burst of catch-ups
    scheduler.schedule_due_nodes();
    scheduler.schedule_due_nodes();
    EXPECT_EQ(queue.size(), 2u);
    // With interval 1 the next time is the clock at the pass (added + 1000) plus 60, and the
    // second pass at the same clock finds nothing due. That gives two queued in total: the
    // addition's check and one late check.
    EXPECT_DOUBLE_EQ(scheduler.next_check_times()[0].next_check, added + 1000 + 60);
}

TEST_F(SchedulerTable, WallClockSetForwardMakesEveryPassedEntryDueAtOnce) {
    for (const double interval : {1.0, 10.0, 60.0}) {
        scheduler.add_new_node_to_next_check(make_node("N" + std::to_string(interval), interval));
    }
    // At 100000 minutes (6,000,000 s), this node is still not due after a day, so only the other
    // three are queued again.
    scheduler.add_new_node_to_next_check(make_node("FAR", 100000));
    queue.wait_for_size(4);
    // One day, 86400 s, passes the due times of the 1-, 10- and 60-minute nodes.
    clock.advance(24 * 3600);
    scheduler.schedule_due_nodes();
    const auto queued = queue.nodes();
    ASSERT_EQ(queued.size(), 7u);
    // Due nodes are queued in table order, which is the order of addition; std::to_string prints a
    // double with six decimals, hence the titles.
    EXPECT_EQ(queued[4].ae_title, "N1.000000");
    EXPECT_EQ(queued[5].ae_title, "N10.000000");
    EXPECT_EQ(queued[6].ae_title, "N60.000000");
}

TEST_F(SchedulerTable, WallClockSetBackMakesEntriesWaitForTheirStoredTimes) {
    const double start = clock.now();
    scheduler.add_new_node_to_next_check(make_node("BACK", 1));
    // Moving the clock an hour back leaves the stored due time (start + 60) unchanged; the entry
    // waits until the clock reaches that value again.
    clock.set(start - 3600);
    scheduler.schedule_due_nodes();
    clock.set(start + 59.9);
    scheduler.schedule_due_nodes();
    EXPECT_EQ(queue.size(), 1u);
    clock.set(start + 60);
    scheduler.schedule_due_nodes();
    EXPECT_EQ(queue.size(), 2u);
}

TEST_F(SchedulerTable, EveryEntryIsComparedWithAClockReadingOfItsOwn) {
    // A clock that moves on with every reading, like a wall clock during a slow pass.
    double now = 5000;
    // Each reading adds one second and returns the new value, so the test can count readings.
    Scheduler s(queue, [&now] { return now += 1; }, std::chrono::hours(1));
    s.add_new_node_to_next_check(make_node("A", 0.05));  // read 5001: due at 5004
    s.add_new_node_to_next_check(make_node("B", 0.05));  // read 5002: due at 5005
    // Resets the clock so that the next reading, the first of the pass, returns 5003.
    now = 5002;
    s.schedule_due_nodes();  // A against 5003, B against 5004: neither due
    EXPECT_EQ(queue.size(), 2u);
    // A against 5005: due, new time read at 5006. B against 5007: due as well, which a single
    // reading per pass (5005) would have missed.
    s.schedule_due_nodes();
    EXPECT_EQ(queue.size(), 4u);
    const auto table = s.next_check_times();
    // Each new due time is its own reading plus 3 s (0.05 × 60): A was re-read at 5006, and B at
    // 5008, after its comparison at 5007.
    EXPECT_DOUBLE_EQ(table[0].next_check, 5006 + 3);
    EXPECT_DOUBLE_EQ(table[1].next_check, 5008 + 3);
}

TEST_F(SchedulerTable, DisabledNodesGetNoEntryAndNoCheckButCheckOnceStillQueues) {
    const DicomNode off = make_node("OFF", 1, false);
    scheduler.add_new_node_to_next_check(off);
    EXPECT_TRUE(scheduler.next_check_times().empty());
    EXPECT_EQ(queue.size(), 0u);

    // A disabled node is still queued by a single check.
    scheduler.check_node_once(off);
    EXPECT_EQ(queue.uids(), std::vector<std::string>{off.uid});
    EXPECT_TRUE(scheduler.next_check_times().empty()) << "a single check leaves the table alone";

    DicomNode on = make_node("ON", 1);
    scheduler.add_new_node_to_next_check(on);
    ASSERT_EQ(scheduler.next_check_times().size(), 1u);
    // Updating with enabled false takes the entry out. The queue stays at two: OFF's single check
    // and ON's addition.
    on.enabled = false;
    scheduler.update_node_in_next_check(on);
    EXPECT_TRUE(scheduler.next_check_times().empty()) << "disabling removes the entry";
    EXPECT_EQ(queue.size(), 2u) << "and queues nothing";
}

TEST_F(SchedulerTable, RemoveTakesEveryEntryOfTheUidAndKeepsTheOrderOfTheRest) {
    const DicomNode a = make_node("A", 1);
    const DicomNode b = make_node("B", 1);
    const DicomNode c = make_node("C", 1);
    scheduler.add_new_node_to_next_check(a);
    scheduler.add_new_node_to_next_check(b);
    scheduler.add_new_node_to_next_check(c);
    scheduler.add_new_node_to_next_check(b);  // adding does not look for an existing entry

    // An unknown uid is ignored without error, and all four entries stay.
    scheduler.remove_node("no-such-uid");
    EXPECT_EQ(scheduler.next_check_times().size(), 4u);

    scheduler.remove_node(b.uid);
    const auto table = scheduler.next_check_times();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].node.uid, a.uid);
    EXPECT_EQ(table[1].node.uid, c.uid);

    // After an hour only A and C are left to become due, adding two to the four checks queued by
    // the additions.
    clock.advance(3600);
    scheduler.schedule_due_nodes();
    EXPECT_EQ(queue.size(), 4u + 2u) << "the removed node is no longer due";
}

TEST_F(SchedulerTable, UpdateReplacesTheEntryChecksAtOnceAndActsAsAdditionWhenThereIsNone) {
    DicomNode node = make_node("UPD", 1);
    scheduler.update_node_in_next_check(node);  // no entry yet
    ASSERT_EQ(scheduler.next_check_times().size(), 1u);
    EXPECT_EQ(queue.size(), 1u);

    clock.advance(10);
    node.interval = 2;
    node.host = "localhost";
    // The update replaces the whole record and restarts the interval from the current clock: 2 ×
    // 60 = 120 s.
    scheduler.update_node_in_next_check(node);
    const auto table = scheduler.next_check_times();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].node, node);
    EXPECT_DOUBLE_EQ(table[0].next_check, clock.now() + 120);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.nodes()[1].host, "localhost") << "the check uses the new record";
}

TEST_F(SchedulerTable, ConcurrentUpdatesOfOneNodeLeaveOneEntry) {
    const DicomNode node = make_node("RACE", 1);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each update the same node 500 times. Every update queues a check, giving
        // 2000 in all, yet the table must keep one entry for the uid.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                scheduler.update_node_in_next_check(node);
            }
        });
    }
    // Clearing the vector joins every jthread, so the counts below are read only after all updates
    // have finished.
    threads.clear();
    EXPECT_EQ(scheduler.next_check_times().size(), 1u);
    EXPECT_EQ(queue.size(), 2000u);
}

TEST(SchedulerThread, StartChecksEnabledNodesAndTheFirstPassFollowsWithoutSleep) {
    FakeClock clock;
    RecordingQueue queue;
    Scheduler scheduler(queue, clock.reader(), std::chrono::hours(1));
    const DicomNode every_tick = make_node("ZERO", 0);
    const DicomNode hourly = make_node("HOURLY", 60);
    const DicomNode off = make_node("OFF", 0, false);
    // The disabled node gets neither a check nor an entry, so the table ends with two entries.
    scheduler.start({every_tick, hourly, off});

    // Immediate checks in file order, then the first pass finds the interval-0 node due.
    ASSERT_TRUE(queue.wait_for_size(3, 5s));
    // The third uid is the first pass's check of the interval-0 node, queued although the clock
    // has not moved.
    EXPECT_EQ(queue.uids(), (std::vector<std::string>{every_tick.uid, hourly.uid, every_tick.uid}));
    EXPECT_EQ(scheduler.next_check_times().size(), 2u);
    scheduler.stop();
}

TEST(SchedulerThread, TicksQueueDueNodesUntilStopped) {
    FakeClock clock;
    RecordingQueue queue;
    // A 5 ms tick makes the thread pass often; the 0.5 interval (30 s) only becomes due once the
    // clock is advanced.
    Scheduler scheduler(queue, clock.reader(), 5ms);
    scheduler.start({make_node("HALF", 0.5)});
    // The first recorded node is the immediate check made by start.
    ASSERT_TRUE(queue.wait_for_size(1));
    clock.advance(30);
    ASSERT_TRUE(queue.wait_for_size(2, 5s)) << "due at a later tick";

    scheduler.stop();
    // The pass count read after stop must not grow, which shows the thread has ended.
    const auto passes = scheduler.completed_passes();
    // An hour later HALF would be due again, but no running thread is left to queue it.
    clock.advance(3600);
    // Work that still goes on after the stop: direct calls.
    scheduler.add_new_node_to_next_check(make_node("LATE", 1));
    scheduler.check_node_once(make_node("ONCE", 1));
    EXPECT_EQ(queue.size(), 4u) << "after stop nothing becomes due, additions still queue";
    EXPECT_EQ(scheduler.completed_passes(), passes);
}

TEST(SchedulerThread, StopWakesTheSleepingThread) {
    RecordingQueue queue;
    Scheduler scheduler(queue);  // real clock, one-second tick
    scheduler.start({});
    // Waits until a pass has completed, so that the thread is sleeping through its one-second
    // tick.
    while (scheduler.completed_passes() == 0) {
        std::this_thread::yield();
    }
    const auto before = std::chrono::steady_clock::now();
    // stop must wake the sleep rather than wait out the tick, which keeps it under 500 ms.
    scheduler.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

    const auto again = std::chrono::steady_clock::now();
    scheduler.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms) << "a second stop returns at once";
}

TEST(SchedulerThread, StopWithoutStartFails) {
    RecordingQueue queue;
    Scheduler scheduler(queue);
    EXPECT_THROW(scheduler.stop(), std::runtime_error);
}

// A queue whose put blocks once armed, so the scheduler's pass cannot finish.
class BlockingQueue final : public CheckQueue {
public:
    // Before arm, the put returns at once, so the immediate check from start goes through. Once
    // armed, it signals entry and blocks until release; the wait gives up the mutex, so arm and
    // release can still take it.
    void schedule_next_check(const DicomNode&) override {
        std::unique_lock hold(mutex_);
        if (!armed_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
    }
    void arm() {
        std::scoped_lock hold(mutex_);
        armed_ = true;
    }
    bool wait_entered() {
        std::unique_lock hold(mutex_);
        // Returns false if no put arrived within five seconds.
        return changed_.wait_for(hold, 5s, [this] { return entered_; });
    }
    void release() {
        std::scoped_lock hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards the three flags
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
};

TEST(SchedulerThread, StopGivesUpWaitingAfterFiveSecondsWhenAPassHangs) {
    FakeClock clock;
    BlockingQueue queue;
    Scheduler scheduler(queue, clock.reader(), 5ms);
    scheduler.start({make_node("STUCK", 1)});
    // Arming after start lets the start-time check through. Advancing an hour makes STUCK due, so
    // the thread's next pass blocks inside the queue.
    queue.arm();
    clock.advance(3600);
    ASSERT_TRUE(queue.wait_entered());

    const auto before = std::chrono::steady_clock::now();
    scheduler.stop();
    const auto waited = std::chrono::steady_clock::now() - before;
    // stop is expected to wait about five seconds for the hung pass and then return without it;
    // the bounds allow 100 ms below and one second above.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 6s);
    queue.release();  // the thread then sees the flag and ends; the destructor joins it
}

}  // namespace
}  // namespace nodeward
