#pragma once
// The check scheduler: a next-check table of the enabled nodes and a thread that, once per
// tick, puts every due node on the check queue. The table operations are called from the
// application's thread and from control-channel connection threads at any time.

#include "config/data_classes.h"
#include "service/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {

class Scheduler {
public:
    // Seconds since the epoch by the wall clock.
    using Clock = std::function<double()>;
    static double wall_clock();

    struct Entry {
        DicomNode node;
        double next_check;  // seconds since the epoch
    };

    // The queue is used, not owned. Tests pass their own clock and a short tick.
    explicit Scheduler(CheckQueue& queue, Clock clock = wall_clock,
                       std::chrono::milliseconds tick = std::chrono::seconds(1));
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds every node (checking each enabled one at once), then starts the thread, whose first
    // pass follows without a sleep. Called once in a scheduler's life.
    void start(const std::vector<DicomNode>& nodes);
    // Ends the thread: returns within about one tick, after 5 seconds at most (the thread then
    // ends by itself). Throws std::runtime_error when the thread was never started; returns at
    // once when it has already ended.
    void stop();

    // An enabled node is queued at once and gets an entry one interval ahead; a disabled one is
    // ignored. Does not look for an existing entry.
    void add_new_node_to_next_check(const DicomNode& node);
    // Removal and addition under one hold of the lock, so concurrent updates of one node
    // leave at most one entry.
    void update_node_in_next_check(const DicomNode& node);
    // Removes every entry of the uid.
    void remove_node(const std::string& node_uid);
    // Queues one check whatever the node's enabled field; the table stays as it is.
    void check_node_once(const DicomNode& node);

    // Now plus interval minutes.
    double get_next_check_time(double interval) const;

    // One pass over the table: queues every due node and sets its next time. The thread runs
    // it once per tick.
    void schedule_due_nodes();

    // A copy of the table, in order of addition.
    std::vector<Entry> next_check_times() const;
    // Passes the thread has finished so far.
    std::uint64_t completed_passes() const { return completed_passes_.load(); }

private:
    void wait_for_next_check(std::stop_token stop);
    void add_locked(const DicomNode& node);
    void remove_locked(const std::string& node_uid);

    CheckQueue& queue_;
    Clock clock_;
    std::chrono::milliseconds tick_;

    mutable std::mutex lock_;  // guards next_check_times_ and each entry's next_check
    std::vector<Entry> next_check_times_;

    std::atomic<bool> stop_scheduler_{true};
    std::atomic<std::uint64_t> completed_passes_{0};

    std::mutex thread_state_mutex_;  // guards started_ and finished_
    std::condition_variable_any thread_state_changed_;  // sleeps between ticks, waits in stop
    bool started_ = false;
    bool finished_ = false;

    std::jthread worker_thread_;  // last: it stops before the rest goes
};

}  // namespace nodeward
