#pragma once
// The check queue: an unbounded first-in-first-out queue of nodes to check, worked off by four
// threads. Producers (the scheduler's thread, the application's thread, control-channel
// connection threads) never wait.

#include "config/data_classes.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace nodeward {

class Notifier;

// Where the scheduler puts nodes that are due.
class CheckQueue {
public:
    virtual ~CheckQueue() = default;
    // Returns at once; never waits for the check.
    virtual void schedule_next_check(const DicomNode& node) = 0;
};

class DicomNodesQueue final : public CheckQueue {
public:
    static constexpr std::size_t WORKER_COUNT = 4;
    using CheckProcedure = std::function<void(const DicomNode& node)>;

    // Starts the workers, which run check_dicom_node on every node handed over.
    DicomNodesQueue();
    // Tests hand in their own check procedure.
    explicit DicomNodesQueue(CheckProcedure check);
    // Drops the items still waiting and waits for the checks in progress. In the service the
    // queue lives until the process ends, so this runs only in tests and tools.
    ~DicomNodesQueue() override;
    DicomNodesQueue(const DicomNodesQueue&) = delete;
    DicomNodesQueue& operator=(const DicomNodesQueue&) = delete;

    void schedule_next_check(const DicomNode& node) override;

    // The system-wide calling AE title, asked anew over a fresh control-channel connection.
    static std::string get_calling_aet();
    // One whole check on the calling thread: calling AE title, C-ECHO, a ping when the echo
    // failed, the log lines, and the outcome handed to the notifier. Throws on a channel or
    // DICOM client failure; the steps after it are skipped.
    static void check_dicom_node(const DicomNode& node);
    static void check_dicom_node(const DicomNode& node, Notifier& notifier);

private:
    void work_on_queue(std::stop_token stop);

    CheckProcedure check_;
    std::mutex mutex_;  // guards queue_
    std::condition_variable_any not_empty_;
    std::deque<DicomNode> queue_;
    std::array<std::jthread, WORKER_COUNT> workers_;  // last: they stop before the rest goes
};

}  // namespace nodeward
