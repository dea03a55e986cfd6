#pragma once
// The one object the control channel publishes: the status list that configurators show, the
// way in for node and settings changes, the receiver of every check's outcome, the status
// callback slot and the test mail. Called from many connection threads at once.

#include "config/data_classes.h"
#include "config/file.h"
#include "service/scheduler.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nodeward {

class ConfigurationService {
public:
    // One-way call into a client. Throws channel::EndOfStream when the client has gone.
    using Callback = std::function<void()>;
    using MailSender = std::function<std::optional<std::string>(
        const std::string& subject, const std::string& contents, const SmtpConnection& settings)>;

    // Builds one row per node of the configuration file, each at STATE_UNKNOWN.
    ConfigurationService(File& config, Scheduler& scheduler);
    // Tests hand in their own mail sender.
    ConfigurationService(File& config, Scheduler& scheduler, MailSender send_mail);

    void register_on_status_changed_callback(Callback callback);
    void update_dicom_node_status(const std::string& node_id, NodeStatus new_status);
    void add_dicom_node(DicomNode node);
    void reset_all_node_status();
    void check_all_nodes_once();
    void update_dicom_node(DicomNode node);
    // Row counted from 0; a negative row counts from the end. Throws std::out_of_range.
    DicomNode get_dicom_node(int row) const;
    void remove_dicom_node(const std::string& node_uid);
    std::vector<RowContent> get_all_dicom_nodes() const;
    std::string get_calling_aet() const;
    void update_calling_aet(const std::string& new_aet);
    void update_smtp_connection(const SmtpConnection& new_smtp);
    SmtpConnection get_smtp_connection() const;
    void check_dicom_node_once(const DicomNode& node);
    // Sends the test mail with these settings and waits for the outcome.
    void send_test_email(SmtpConnection smtp_settings);
    std::optional<std::string> get_test_mail_error() const;

    static const std::string TEST_MAIL_SUBJECT;
    static std::string test_mail_body();

private:
    void reset_node_status(const DicomNode& node);
    void unregister_on_status_changed_callback(std::uint64_t generation);

    File& config_;
    Scheduler& scheduler_;
    MailSender send_mail_;

    // Guards the three fields below. Never held across the test mail or a callback: the
    // callback is copied out and called after the lock is released.
    mutable std::mutex mutex_;
    std::vector<RowContent> node_statuses_;
    Callback on_status_changed_;
    std::uint64_t callback_generation_ = 0;  // tells a stale callback from a newer registration
    std::optional<std::string> error_;
};

}  // namespace nodeward
