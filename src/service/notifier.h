#pragma once
// The status-change notifier: forwards every check outcome to the configuration service and
// mails the receivers when a node's status differs from the last one seen. One instance per
// process (process_notifier()); the check workers enter it concurrently.

#include "config/data_classes.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nodeward {

struct StatusMail {
    std::string subject;
    std::string body;
    bool send_with_priority = false;
};

class Notifier {
public:
    // How the notifier reaches the world outside the process. The defaults go over a fresh
    // control-channel connection per call and through send_mail; tests may replace them.
    struct Links {
        std::function<void(const std::string& node_id, NodeStatus status)> update_status;
        std::function<SmtpConnection()> fetch_smtp_settings;
        std::function<std::optional<std::string>(const std::string& subject, const std::string& contents,
                                                 const SmtpConnection& settings, bool send_with_priority)>
            send_mail;
    };

    struct Entry {
        DicomNode node;  // as handed over at the first sighting; only its uid is read
        NodeStatus old_status;
    };

    Notifier();
    explicit Notifier(Links links);
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // After every check, on the worker's thread. Failures (channel, settings fetch) propagate
    // to the caller; what was not done by then stays undone.
    void notify_others(const DicomNode& node, NodeStatus status);

    void notify_configurator(const std::string& node_id, NodeStatus status);
    // The mail decision; holds the lock for all of it, the SMTP dialogue included, so status
    // mails go out one at a time and one change is mailed once.
    void notify_via_email(const DicomNode& node, NodeStatus status);
    SmtpConnection get_smtp_settings();

    // Subject, body and priority for the eight transitions that can be mailed. Throws
    // std::invalid_argument for any other pair.
    static StatusMail build_email_based_on_stauses(NodeStatus old_status, NodeStatus status,
                                                   const DicomNode& node);

    // A copy of the cache, in order of first sighting.
    std::vector<Entry> old_statuses() const;

private:
    // All called with lock_ held.
    std::optional<std::size_t> get_node_index_from_status_list(const DicomNode& node) const;
    bool node_exists_in_old_statuses(const DicomNode& node) const;
    NodeStatus get_old_status(const DicomNode& node) const;
    void add_node_to_status_list(const DicomNode& node, NodeStatus status);
    void update_node_status(const DicomNode& node, NodeStatus status);

    void mail_change(NodeStatus old_status, NodeStatus status, const DicomNode& node);

    Links links_;
    mutable std::mutex lock_;  // guards old_statuses_; held across the whole mail decision
    std::vector<Entry> old_statuses_;
};

// The notifier the check workers use; lives until the process ends.
Notifier& process_notifier();

// Over a fresh control-channel connection each.
void notify_configurator(const std::string& node_id, NodeStatus status);
SmtpConnection get_smtp_settings();

}  // namespace nodeward
