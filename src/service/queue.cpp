/*
 * Runs node checks on a pool of worker threads fed from a mutex-guarded deque. schedule_next_check
 * appends a node and wakes one worker. Each worker takes the front node under the lock and runs
 * the check procedure outside it, and a stop request on a worker's stop token ends its wait. A
 * check echoes the node, pings it only when the echo fails, and hands the resulting status to the
 * notifier.
 */
#include "service/queue.h"

#include "channel/client.h"
#include "channel/service_proxy.h"
#include "logger.h"
#include "service/networking.h"
#include "service/notifier.h"

#include <exception>
#include <optional>
#include <utility>

namespace nodeward {

DicomNodesQueue::DicomNodesQueue()
    : DicomNodesQueue([](const DicomNode& node) { check_dicom_node(node); }) {}

DicomNodesQueue::DicomNodesQueue(CheckProcedure check) : check_(std::move(check)) {
    for (auto& worker : workers_) {
        // The workers are started in the body, after check_ and the queue state exist, because a
        // worker may take its first item at once.
        worker = std::jthread([this](std::stop_token stop) { work_on_queue(stop); });
    }
}

DicomNodesQueue::~DicomNodesQueue() {
    for (auto& worker : workers_) {
        // Stop is requested of every worker before any is joined, so all of them wake together
        // rather than one per join.
        worker.request_stop();
    }
    // The jthreads join as they are destroyed.
}

void DicomNodesQueue::schedule_next_check(const DicomNode& node) {
    {
        std::scoped_lock hold(mutex_);
        queue_.push_back(node);
    }
    // The worker is notified after the lock is released, so the woken worker does not block on it
    // at once.
    not_empty_.notify_one();
}

void DicomNodesQueue::work_on_queue(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::optional<DicomNode> node;
        {
            std::unique_lock hold(mutex_);
            if (!not_empty_.wait(hold, stop, [this] { return !queue_.empty(); })) {
                return;  // stop requested
            }
            node.emplace(std::move(queue_.front()));
            queue_.pop_front();
        }
        // A failed check ends that check only; the worker goes on with the next node.
        try {
            check_(*node);
        } catch (const std::exception& failure) {
            logger::error("Check of " + node->ae_title + " failed: " + failure.what());
        } catch (...) {
            logger::error("Check of " + node->ae_title + " failed: unknown failure");
        }
    }
}

std::string DicomNodesQueue::get_calling_aet() {
    auto client = channel::get_service_connection();
    return channel::ServiceProxy(*client).get_calling_aet();
}

void DicomNodesQueue::check_dicom_node(const DicomNode& node) {
    check_dicom_node(node, process_notifier());
}

void DicomNodesQueue::check_dicom_node(const DicomNode& node, Notifier& notifier) {
    // A title of blanks is a deliberate choice of its owner: used as stored.
    const std::string calling_ae = node.calling_aet.empty() ? get_calling_aet() : node.calling_aet;

    const auto [echo_ok, echo_text] = send_echo(node.host, node.port, node.ae_title, calling_ae, node.timeout);
    logger::info("C-ECHO for " + node.ae_title + ": " + echo_text);

    // A successful echo alone means available; otherwise the ping separates only-ping-works from
    // unavailable.
    NodeStatus status = STATE_AVAILABLE;
    if (!echo_ok) {
        const bool ping_ok = send_ping(node.host);
        logger::info("PING for " + node.ae_title + ": " + (ping_ok ? "True" : "False"));
        status = ping_ok ? STATE_ONLY_PING_WORKS : STATE_UNAVAILABLE;
    }
    notifier.notify_others(node, status);
}

}  // namespace nodeward
