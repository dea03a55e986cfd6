/*
 * Serves every operation from one shared Core of in-memory state behind a single mutex. Each
 * FakeClient runs its calls directly in Core::handle on the calling thread, so calls from all
 * connections are serialized. Notifications and disconnects are queued per client and delivered by
 * that client's own events thread, so handlers run away from the caller as they would on a reader
 * thread. Core holds plain pointers to live clients: a client unregisters in its destructor and
 * stop closes the clients, both under the core mutex, so no client is destroyed while the core is
 * using it.
 */
#include "fake_service.h"

#include "channel/errors.h"
#include "channel/records_json.h"
#include "channel/service_proxy.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace nodeward::testing {

namespace {

class FakeClient;

}  // namespace

// Held through shared_ptr by FakeService and by every FakeClient, so a client that outlives the
// FakeService still has a valid core.
struct FakeService::Core {
    mutable std::mutex mutex;  // guards everything below
    // send_test_email waits on this; release_test_mails and each client's close notify it.
    std::condition_variable test_mail_released;
    bool running = true;
    // Ids start at 1, so a callback_client of 0 never matches a client and means that nobody is
    // registered.
    int next_client_id = 1;
    // Not owned: each FakeClient adds itself through connect and removes itself in its destructor.
    std::map<int, FakeClient*> clients;
    int callback_client = 0;
    std::vector<RowContent> rows;
    std::string calling_aet = "NODEWARD";
    SmtpConnection smtp{false, "IP / Hostname", 25, "", "", "", {}, 0};
    std::optional<std::string> stored_test_mail_error;
    // Copied into stored_test_mail_error each time a test mail finishes; get_test_mail_error
    // reports the stored value.
    std::optional<std::string> next_test_mail_result;
    bool hold_test_mails = false;
    std::size_t waiting_test_mails = 0;
    std::vector<std::string> calls;
    std::vector<DicomNode> checked_nodes;
    std::vector<SmtpConnection> test_mails;
    // Method name to message: handle records the call and then throws this message for each listed
    // method.
    std::map<std::string, std::string> failures;

    // Called with the core mutex held through lock, so send_test_email can give the mutex up while
    // it waits. client_open tells whether the calling connection is still open.
    channel::Json handle(int client_id, const std::string& method, const channel::Json& params,
                         std::unique_lock<std::mutex>& lock, const std::function<bool()>& client_open);
    void notify_callback_client();
};

namespace {

// One connection. Handlers run on a thread of the connection's own, like the reader thread of a
// real one.
class FakeClient final : public channel::Client {
public:
    FakeClient(std::shared_ptr<FakeService::Core> core, int id) : core_(std::move(core)), id_(id) {
        // Started in the body, after every other member has been initialized, because the thread
        // immediately reads the event queue and its mutex.
        events_thread_ = std::jthread([this](std::stop_token stop) { deliver_events(stop); });
    }

    // close queues the disconnect first, and unregistering stops later notifications from reaching
    // this client. The events thread empties its queue before it stops, so the disconnect handler
    // still runs before the join returns.
    ~FakeClient() override {
        close();
        {
            std::scoped_lock lock(core_->mutex);
            core_->clients.erase(id_);
        }
        events_thread_.request_stop();
        events_changed_.notify_all();
        events_thread_.join();
    }

    // Once closed, every call fails with EndOfStream before the core is touched; otherwise the
    // request holds the core mutex for the whole of handle.
    channel::Json call(std::string_view method, channel::Json params, std::chrono::milliseconds) override {
        if (!is_open()) {
            throw channel::EndOfStream("the connection has ended");
        }
        std::unique_lock lock(core_->mutex);
        return core_->handle(id_, std::string(method), params, lock, [this] { return is_open(); });
    }

    // The events thread copies the handlers before it delivers each event, so a replaced handler
    // takes effect from the next event on.
    void set_notification_handler(NotificationHandler handler) override {
        std::scoped_lock lock(events_mutex_);
        notification_handler_ = std::move(handler);
    }

    void set_disconnect_handler(DisconnectHandler handler) override {
        std::scoped_lock lock(events_mutex_);
        disconnect_handler_ = std::move(handler);
    }

    bool is_open() const override {
        std::scoped_lock lock(events_mutex_);
        return open_;
    }

    // Only the first call queues a DISCONNECT. It does not take the core mutex, so stop can call
    // it while already holding that mutex.
    void close() override {
        {
            std::scoped_lock lock(events_mutex_);
            if (!open_) {
                return;
            }
            open_ = false;
            events_.push_back(Event::DISCONNECT);
        }
        events_changed_.notify_all();
        core_->test_mail_released.notify_all();
    }

    // Dropped after close, so no notification is ever queued behind the DISCONNECT.
    void post_notification() {
        {
            std::scoped_lock lock(events_mutex_);
            if (!open_) {
                return;
            }
            events_.push_back(Event::NOTIFICATION);
        }
        events_changed_.notify_all();
    }

private:
    enum class Event { NOTIFICATION, DISCONNECT };

    // Handlers are copied and then run with events_mutex_ released, so a handler can call is_open,
    // set a handler or make a call without deadlocking on this client.
    void deliver_events(std::stop_token stop) {
        std::unique_lock lock(events_mutex_);
        while (true) {
            events_changed_.wait(lock, stop, [this] { return !events_.empty(); });
            // With a stop_token, wait returns while the queue is still empty only after a stop
            // request; events already queued are delivered first.
            if (events_.empty()) {
                return;  // stop requested
            }
            const Event event = events_.front();
            events_.pop_front();
            auto notify = notification_handler_;
            auto disconnect = disconnect_handler_;
            lock.unlock();
            if (event == Event::NOTIFICATION && notify) {
                // Each notification arrives as ON_STATUS_CHANGED with empty parameters.
                notify(channel::ON_STATUS_CHANGED, channel::Json());
            } else if (event == Event::DISCONNECT && disconnect) {
                disconnect();
            }
            lock.lock();
        }
    }

    std::shared_ptr<FakeService::Core> core_;
    const int id_;
    mutable std::mutex events_mutex_;  // guards open_, events_ and the handlers
    // Must be condition_variable_any, because only that type has the wait overload that takes a
    // stop_token.
    std::condition_variable_any events_changed_;
    bool open_ = true;
    std::deque<Event> events_;
    NotificationHandler notification_handler_;
    DisconnectHandler disconnect_handler_;
    std::jthread events_thread_;
};

channel::Json nothing() { return channel::Json(nullptr); }

}  // namespace

// The caller holds the core mutex, so the client found here cannot be destroyed before
// post_notification. Nothing happens when no client has registered or the registered one is gone.
void FakeService::Core::notify_callback_client() {
    auto found = clients.find(callback_client);
    if (found != clients.end()) {
        found->second->post_notification();
    }
}

channel::Json FakeService::Core::handle(int client_id, const std::string& method, const channel::Json& params,
                                        std::unique_lock<std::mutex>& lock, const std::function<bool()>& client_open) {
    // Recorded before the failure check, so failing and unknown methods also appear in calls().
    calls.push_back(method);
    if (auto failure = failures.find(method); failure != failures.end()) {
        throw channel::RemoteError(channel::OPERATION_FAILED, failure->second);
    }
    auto row_of = [this](const std::string& uid) {
        return std::find_if(rows.begin(), rows.end(), [&](const RowContent& row) { return row.node.uid == uid; });
    };
    // A later registration replaces the earlier one; only one client is ever called back.
    if (method == "register_on_status_changed_callback") {
        callback_client = client_id;
        return nothing();
    }
    if (method == "get_all_dicom_nodes") {
        return channel::to_json(rows);
    }
    if (method == "add_dicom_node") {
        // The uid is not checked, so a node whose uid is already present is added as a second row.
        rows.emplace_back(channel::dicom_node_from_json(params.at("node")));
        return nothing();
    }
    // Both methods replace the matching row with a new RowContent built from the node, and
    // check_dicom_node_once also records the node. An unknown uid changes no row.
    if (method == "update_dicom_node" || method == "check_dicom_node_once") {
        DicomNode node = channel::dicom_node_from_json(params.at("node"));
        if (method == "check_dicom_node_once") {
            checked_nodes.push_back(node);
        }
        if (auto row = row_of(node.uid); row != rows.end()) {
            *row = RowContent(node);
        }
        return nothing();
    }
    if (method == "remove_dicom_node") {
        const std::string uid = params.at("node_uid").get<std::string>();
        // Removes every row with this uid; an unknown uid changes nothing.
        std::erase_if(rows, [&](const RowContent& row) { return row.node.uid == uid; });
        return nothing();
    }
    if (method == "get_dicom_node") {
        const int row = params.at("row").get<int>();
        const int count = static_cast<int>(rows.size());
        // A negative row counts from the end. With 3 rows, -1 gives position 2, while -4 (giving
        // -1) and 3 are both out of range and fail.
        const int position = row < 0 ? count + row : row;
        if (position < 0 || position >= count) {
            throw channel::RemoteError(channel::OPERATION_FAILED, "list index out of range");
        }
        return channel::to_json(rows[static_cast<std::size_t>(position)].node);
    }
    if (method == "reset_all_node_status") {
        for (RowContent& row : rows) {
            row.status = STATE_UNKNOWN;
        }
        return nothing();
    }
    // Only records the nodes; no status changes and no notification is sent.
    if (method == "check_all_nodes_once") {
        for (const RowContent& row : rows) {
            checked_nodes.push_back(row.node);
        }
        return nothing();
    }
    if (method == "update_dicom_node_status") {
        const std::string uid = params.at("node_id").get<std::string>();
        const NodeStatus status = channel::node_status_from_json(params.at("new_status"));
        // Notifies only on a real change, so reporting the same status again or an unknown uid
        // sends nothing.
        if (auto row = row_of(uid); row != rows.end() && row->status != status) {
            row->status = status;
            notify_callback_client();
        }
        return nothing();
    }
    if (method == "get_calling_aet") {
        return calling_aet;
    }
    if (method == "update_calling_aet") {
        calling_aet = params.at("new_aet").get<std::string>();
        return nothing();
    }
    if (method == "get_smtp_connection") {
        return channel::to_json(smtp);
    }
    if (method == "update_smtp_connection") {
        smtp = channel::smtp_connection_from_json(params.at("new_smtp"));
        return nothing();
    }
    if (method == "send_test_email") {
        test_mails.push_back(channel::smtp_connection_from_json(params.at("smtp_settings")));
        // Counts the calls inside the hold, so a test can wait until a mail is blocked before it
        // acts.
        ++waiting_test_mails;
        // Polled as well: a closing connection does not take this lock to wake us.
        while (hold_test_mails && client_open()) {
            // wait_for gives up the core mutex while it waits, so other connections and the test's
            // setters can still run.
            test_mail_released.wait_for(lock, std::chrono::milliseconds(20));
        }
        --waiting_test_mails;
        // A connection that ended during the wait gets EndOfStream, and no result is stored.
        if (!client_open()) {
            throw channel::EndOfStream("the connection has ended");
        }
        // The result is read when the mail finishes rather than when it arrives, so a
        // set_test_mail_result made during a hold applies to the held mail.
        stored_test_mail_error = next_test_mail_result;
        return nothing();
    }
    if (method == "get_test_mail_error") {
        // null when the last finished test mail succeeded or none has finished yet.
        return stored_test_mail_error ? channel::Json(*stored_test_mail_error) : nothing();
    }
    throw channel::RemoteError(channel::METHOD_NOT_FOUND, "unknown method " + method);
}

FakeService::FakeService() : core_(std::make_shared<Core>()) {}

FakeService::~FakeService() { stop(); }

// The id is assigned and the client registered under the same lock, so stop either refuses this
// connection or closes it.
std::unique_ptr<channel::Client> FakeService::connect() {
    std::scoped_lock lock(core_->mutex);
    if (!core_->running) {
        throw channel::ConnectError("Connection refused");
    }
    const int id = core_->next_client_id++;
    auto client = std::make_unique<FakeClient>(core_, id);
    core_->clients[id] = client.get();
    return client;
}

void FakeService::stop() {
    // Under the lock: a client's destructor unregisters under it too, so none goes away here.
    std::scoped_lock lock(core_->mutex);
    // Clearing the registration means that after start no callback is sent until a client
    // registers again. Each client's disconnect handler runs on its own events thread and may
    // still be running after stop returns.
    core_->running = false;
    core_->callback_client = 0;
    for (auto& [id, client] : core_->clients) {
        client->close();
    }
}

// Only lets new connections in; connections closed by stop stay closed.
void FakeService::start() {
    std::scoped_lock lock(core_->mutex);
    core_->running = true;
}

void FakeService::set_rows(std::vector<RowContent> rows) {
    std::scoped_lock lock(core_->mutex);
    core_->rows = std::move(rows);
}

std::vector<RowContent> FakeService::rows() const {
    std::scoped_lock lock(core_->mutex);
    return core_->rows;
}

// Acts on the first row with the uid, notifies only when its status really changes, and does
// nothing for an unknown uid.
void FakeService::report_status(const std::string& uid, NodeStatus status) {
    std::scoped_lock lock(core_->mutex);
    for (RowContent& row : core_->rows) {
        if (row.node.uid == uid) {
            if (row.status != status) {
                row.status = status;
                core_->notify_callback_client();
            }
            return;
        }
    }
}

std::string FakeService::calling_aet() const {
    std::scoped_lock lock(core_->mutex);
    return core_->calling_aet;
}

void FakeService::set_calling_aet(std::string aet) {
    std::scoped_lock lock(core_->mutex);
    core_->calling_aet = std::move(aet);
}

SmtpConnection FakeService::smtp() const {
    std::scoped_lock lock(core_->mutex);
    return core_->smtp;
}

void FakeService::set_smtp(SmtpConnection smtp) {
    std::scoped_lock lock(core_->mutex);
    core_->smtp = std::move(smtp);
}

std::vector<std::string> FakeService::calls() const {
    std::scoped_lock lock(core_->mutex);
    return core_->calls;
}

// Works on a copy of calls() taken under the lock, so it needs no lock of its own.
bool FakeService::was_called(const std::string& method) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), method) != all.end();
}

std::vector<DicomNode> FakeService::checked_nodes() const {
    std::scoped_lock lock(core_->mutex);
    return core_->checked_nodes;
}

std::vector<SmtpConnection> FakeService::test_mails() const {
    std::scoped_lock lock(core_->mutex);
    return core_->test_mails;
}

void FakeService::set_test_mail_result(std::optional<std::string> error) {
    std::scoped_lock lock(core_->mutex);
    core_->next_test_mail_result = std::move(error);
}

void FakeService::hold_test_mails() {
    std::scoped_lock lock(core_->mutex);
    core_->hold_test_mails = true;
}

void FakeService::release_test_mails() {
    {
        std::scoped_lock lock(core_->mutex);
        core_->hold_test_mails = false;
    }
    // Notified after the lock is released; waiting calls would also notice within their 20 ms
    // poll.
    core_->test_mail_released.notify_all();
}

std::size_t FakeService::waiting_test_mails() const {
    std::scoped_lock lock(core_->mutex);
    return core_->waiting_test_mails;
}

// An empty message removes the failure, so a failure with an empty message cannot be configured.
void FakeService::fail_method(const std::string& method, const std::string& message) {
    std::scoped_lock lock(core_->mutex);
    if (message.empty()) {
        core_->failures.erase(method);
    } else {
        core_->failures[method] = message;
    }
}

}  // namespace nodeward::testing
