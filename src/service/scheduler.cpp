/*
 * Keeps the next-check table under lock_ and runs a thread that, each tick, queues the entries
 * whose time has come and moves their time one interval past the current clock reading. A separate
 * mutex and condition variable handle the thread's lifecycle. start marks the scheduler started,
 * the loop sleeps on the condition variable between passes, and stop waits there for finished_.
 */
#include "service/scheduler.h"

#include "logger.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace nodeward {

namespace {
constexpr std::chrono::seconds STOP_WAIT_LIMIT{5};
}

double Scheduler::wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Scheduler::Scheduler(CheckQueue& queue, Clock clock, std::chrono::milliseconds tick)
    : queue_(queue), clock_(std::move(clock)), tick_(tick) {}

Scheduler::~Scheduler() {
    stop_scheduler_ = true;
    // The jthread asks its thread to stop (which ends the sleep) and joins it.
}

void Scheduler::start(const std::vector<DicomNode>& nodes) {
    {
        std::scoped_lock hold(thread_state_mutex_);
        // started_ is set under the lock before the nodes are added, so a second start throws even
        // while the first is still adding.
        if (started_) {
            throw std::runtime_error("scheduler was already started");
        }
        started_ = true;
    }
    for (const auto& node : nodes) {
        add_new_node_to_next_check(node);
    }
    stop_scheduler_ = false;
    worker_thread_ = std::jthread([this](std::stop_token stop) { wait_for_next_check(stop); });
}

void Scheduler::stop() {
    std::unique_lock hold(thread_state_mutex_);
    if (!started_) {
        throw std::runtime_error("scheduler was not started");
    }
    stop_scheduler_ = true;
    if (!worker_thread_.joinable()) {
        return;  // stopped before
    }
    worker_thread_.request_stop();
    // After the 5-second limit, stop returns without joining, and the jthread's destructor joins
    // later.
    if (thread_state_changed_.wait_for(hold, STOP_WAIT_LIMIT, [this] { return finished_; })) {
        // The thread touches nothing after setting finished_, so joining here is quick.
        worker_thread_.join();
    }
}

void Scheduler::wait_for_next_check(std::stop_token stop) {
    while (!stop_scheduler_ && !stop.stop_requested()) {
        // A failed pass is logged and the loop goes on to the next tick; the pass still counts in
        // completed_passes_.
        try {
            schedule_due_nodes();
        } catch (const std::exception& failure) {
            logger::error(std::string("Scheduler pass failed: ") + failure.what());
        }
        ++completed_passes_;
        std::unique_lock hold(thread_state_mutex_);
        // Sleeps one tick; a stop request ends the sleep at once.
        thread_state_changed_.wait_for(hold, stop, tick_, [] { return false; });
    }
    {
        // finished_ changes under the mutex before the notify, so the wait in stop cannot miss it.
        std::scoped_lock hold(thread_state_mutex_);
        finished_ = true;
    }
    thread_state_changed_.notify_all();
}

void Scheduler::schedule_due_nodes() {
    std::scoped_lock hold(lock_);
    for (auto& entry : next_check_times_) {
        // A reading per entry: a long pass does not make later entries wait a tick longer.
        if (entry.next_check <= clock_()) {
            queue_.schedule_next_check(entry.node);
            // The next time counts from now, not from the missed time: a node due at 100, seen at
            // 103 with interval 1, gets 163.
            entry.next_check = get_next_check_time(entry.node.interval);
        }
    }
}

void Scheduler::add_new_node_to_next_check(const DicomNode& node) {
    std::scoped_lock hold(lock_);
    add_locked(node);
}

void Scheduler::update_node_in_next_check(const DicomNode& node) {
    std::scoped_lock hold(lock_);
    // A disabled node is only removed; an enabled one is queued at once, as on its first addition.
    remove_locked(node.uid);
    add_locked(node);
}

void Scheduler::remove_node(const std::string& node_uid) {
    std::scoped_lock hold(lock_);
    remove_locked(node_uid);
}

void Scheduler::check_node_once(const DicomNode& node) {
    queue_.schedule_next_check(node);
}

double Scheduler::get_next_check_time(double interval) const {
    return clock_() + interval * 60;
}

std::vector<Scheduler::Entry> Scheduler::next_check_times() const {
    std::scoped_lock hold(lock_);
    return next_check_times_;
}

void Scheduler::add_locked(const DicomNode& node) {
    if (!node.enabled) {
        return;
    }
    // The node is queued before its entry exists, so the first pass does not find it due unless
    // its interval is 0 or less.
    check_node_once(node);
    next_check_times_.push_back(Entry{node, get_next_check_time(node.interval)});
}

void Scheduler::remove_locked(const std::string& node_uid) {
    std::erase_if(next_check_times_, [&](const Entry& entry) { return entry.node.uid == node_uid; });
}

}  // namespace nodeward
