/*
 * Keeps an in-memory status row for each configured node, and passes node and settings changes on
 * to the configuration file and the scheduler. For additions and updates, the file is written
 * first, then the row list is changed under the mutex, and only then is the scheduler told. This
 * way, the report of a node's immediate check finds a row that is already current. Reports come
 * back through update_dicom_node_status. It calls the single registered client callback outside
 * the lock and uses a generation number to drop that callback once the client has gone. The test
 * mail is sent without the lock, and its outcome is stored for get_test_mail_error.
 */
#include "service/configuration_service.h"

#include "channel/errors.h"
#include "service/mail_texts.h"
#include "smtpclient.h"

#include <algorithm>
#include <stdexcept>

namespace nodeward {

const std::string ConfigurationService::TEST_MAIL_SUBJECT = "NODEWARD: Test Email!";

std::string ConfigurationService::test_mail_body() {
    return "When you receive this email, your settings are working.\n"
           "Please check all configured email addresses to see if they have received this message! \n"
           "\n"
           "NODEWARD \n"
           "\n" +
           std::string(MAIL_SIGNATURE);
}

// The default sender is the send_mail function; whatever it returns is what get_test_mail_error
// reports later.
ConfigurationService::ConfigurationService(File& config, Scheduler& scheduler)
    : ConfigurationService(config, scheduler,
                           [](const std::string& subject, const std::string& contents, const SmtpConnection& settings) {
                               return send_mail(subject, contents, settings);
                           }) {}

ConfigurationService::ConfigurationService(File& config, Scheduler& scheduler, MailSender send_mail)
    : config_(config), scheduler_(scheduler), send_mail_(std::move(send_mail)) {
    // Rows follow the order of the file's nodes, and the row numbers used by get_dicom_node refer
    // to that order.
    for (auto& node : config_.get_all_dicom_nodes()) node_statuses_.emplace_back(std::move(node));
}

void ConfigurationService::register_on_status_changed_callback(Callback callback) {
    std::scoped_lock lock(mutex_);
    on_status_changed_ = std::move(callback);
    // Each registration bumps the generation, which makes every earlier generation stale.
    ++callback_generation_;
}

void ConfigurationService::unregister_on_status_changed_callback(std::uint64_t generation) {
    std::scoped_lock lock(mutex_);
    // A client that registered while the gone one was being called keeps its slot.
    if (generation != callback_generation_) return;
    on_status_changed_ = nullptr;
    ++callback_generation_;
}

void ConfigurationService::update_dicom_node_status(const std::string& node_id, NodeStatus new_status) {
    Callback callback;
    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(mutex_);
        const auto row = std::ranges::find_if(node_statuses_, [&](const RowContent& r) { return r.node.uid == node_id; });
        // Unknown uids and unchanged statuses return early, so clients are notified only when a
        // status really changes.
        if (row == node_statuses_.end() || row->status == new_status) return;
        row->status = new_status;
        callback = on_status_changed_;
        generation = callback_generation_;
    }
    // The callback runs after the lock is released, so a client that calls back into the service
    // cannot deadlock on it. Only EndOfStream unregisters the callback; any other exception
    // reaches the caller.
    if (!callback) return;
    try {
        callback();
    } catch (const channel::EndOfStream&) {
        unregister_on_status_changed_callback(generation);
    }
}

void ConfigurationService::add_dicom_node(DicomNode node) {
    config_.add_dicom_node(node);  // may give the node a new uid
    // The row goes in before the node is scheduled, so the report of its immediate check
    // always finds it.
    {
        std::scoped_lock lock(mutex_);
        // The row and the scheduler both receive the node as the file left it, so its uid matches
        // in later reports.
        node_statuses_.emplace_back(node);
    }
    scheduler_.add_new_node_to_next_check(node);
}

void ConfigurationService::reset_node_status(const DicomNode& node) {
    std::scoped_lock lock(mutex_);
    const auto row = std::ranges::find_if(node_statuses_, [&](const RowContent& r) { return r.node.uid == node.uid; });
    // Replacing the whole row picks up the node's new settings and resets its status at the same
    // time. A uid that is not in the list is ignored.
    if (row != node_statuses_.end()) *row = RowContent(node);
}

void ConfigurationService::reset_all_node_status() {
    std::scoped_lock lock(mutex_);
    for (auto& row : node_statuses_) row.status = STATE_UNKNOWN;
}

void ConfigurationService::check_all_nodes_once() {
    // The loop runs over a copy of the rows, so the lock is not held while the scheduler is
    // called.
    for (const auto& row : get_all_dicom_nodes()) scheduler_.check_node_once(row.node);
}

void ConfigurationService::update_dicom_node(DicomNode node) {
    config_.update_dicom_node(node);
    // Reset before rescheduling, so the report of the immediate check is not reset away.
    reset_node_status(node);
    scheduler_.update_node_in_next_check(node);
}

DicomNode ConfigurationService::get_dicom_node(int row) const {
    std::scoped_lock lock(mutex_);
    const auto count = static_cast<long long>(node_statuses_.size());
    // With 3 rows, row -1 maps to index 2, and row -4 maps to -1, which is rejected. long long
    // keeps the arithmetic free of overflow.
    const long long index = row < 0 ? count + row : row;
    if (index < 0 || index >= count) {
        throw std::out_of_range("Row " + std::to_string(row) + " is outside the list of " +
                                std::to_string(count) + " nodes");
    }
    // The node is returned by value, so the caller's copy stays valid after the lock is released.
    return node_statuses_[static_cast<std::size_t>(index)].node;
}

void ConfigurationService::remove_dicom_node(const std::string& node_uid) {
    config_.remove_dicom_node(node_uid);
    scheduler_.remove_node(node_uid);
    std::scoped_lock lock(mutex_);
    // Every row with this uid is removed; an unknown uid leaves the list unchanged.
    std::erase_if(node_statuses_, [&](const RowContent& row) { return row.node.uid == node_uid; });
}

std::vector<RowContent> ConfigurationService::get_all_dicom_nodes() const {
    std::scoped_lock lock(mutex_);
    return node_statuses_;
}

// Settings are not cached here; every read and write goes straight to the configuration file.
std::string ConfigurationService::get_calling_aet() const { return config_.get_calling_aet(); }

void ConfigurationService::update_calling_aet(const std::string& new_aet) { config_.update_calling_aet(new_aet); }

void ConfigurationService::update_smtp_connection(const SmtpConnection& new_smtp) {
    config_.update_smtp_connection(new_smtp);
}

SmtpConnection ConfigurationService::get_smtp_connection() const { return config_.get_smtp_connection(); }

void ConfigurationService::check_dicom_node_once(const DicomNode& node) {
    // The status is reset before the check, so the reset cannot overwrite the check's report. A
    // node without a row is still checked.
    reset_node_status(node);
    scheduler_.check_node_once(node);
}

void ConfigurationService::send_test_email(SmtpConnection smtp_settings) {
    // The send may take a long time, so it runs without the lock; only storing the outcome is
    // locked. When several test mails run at once, the outcome of the one that finished last
    // remains.
    auto result = send_mail_(TEST_MAIL_SUBJECT, test_mail_body(), smtp_settings);
    std::scoped_lock lock(mutex_);
    error_ = std::move(result);
}

std::optional<std::string> ConfigurationService::get_test_mail_error() const {
    std::scoped_lock lock(mutex_);
    return error_;
}

}  // namespace nodeward
