/*
 * Implements CheckQueue by appending each scheduled node to a mutex-guarded vector instead of
 * running a check. Tests can then read which nodes a scheduler queued, and in what order. After
 * each append a condition variable is notified, so wait_for_size can block until a background
 * thread has queued enough nodes.
 */
#pragma once
// A check queue that only records what is put on it, for scheduler tests.

#include "service/queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nodeward::testing {

class RecordingQueue final : public CheckQueue {
public:
    void schedule_next_check(const DicomNode& node) override {
        {
            std::scoped_lock hold(mutex_);
            nodes_.push_back(node);
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        changed_.notify_all();
    }

    std::vector<DicomNode> nodes() const {
        std::scoped_lock hold(mutex_);
        return nodes_;
    }
    std::size_t size() const {
        std::scoped_lock hold(mutex_);
        return nodes_.size();
    }
    std::vector<std::string> uids() const {
        std::vector<std::string> result;
        for (const auto& node : nodes()) {
            result.push_back(node.uid);
        }
        return result;
    }
    bool wait_for_size(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock hold(mutex_);
        // Returns false if the limit passes with fewer than count nodes recorded; the predicate
        // also covers spurious wake-ups.
        return changed_.wait_for(hold, limit, [&] { return nodes_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;  // guards nodes_
    std::condition_variable changed_;
    std::vector<DicomNode> nodes_;
};

}  // namespace nodeward::testing
