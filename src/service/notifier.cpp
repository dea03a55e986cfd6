/*
 * Turns each check's outcome for a node into two notifications: a status update to the
 * configurator and, when the status differs from the one cached for that node, a status mail. The
 * three side effects run through the function objects in Links, which the default constructor
 * fills with the channel and SMTP calls and the other constructor accepts in their place.
 * old_statuses_ caches the last reported status per node uid and is only touched under lock_.
 * process_notifier hands every caller one shared instance.
 */
#include "service/notifier.h"

#include "channel/client.h"
#include "channel/service_proxy.h"
#include "service/mail_texts.h"
#include "smtpclient.h"

#include <stdexcept>
#include <utility>

namespace nodeward {

namespace {

// Wires each link to the free functions below or to send_mail from smtpclient.
Notifier::Links default_links() {
    Notifier::Links links;
    links.update_status = [](const std::string& node_id, NodeStatus status) {
        notify_configurator(node_id, status);
    };
    links.fetch_smtp_settings = [] { return get_smtp_settings(); };
    links.send_mail = [](const std::string& subject, const std::string& contents,
                         const SmtpConnection& settings, bool send_with_priority) {
        return send_mail(subject, contents, settings, send_with_priority);
    };
    return links;
}

// The three statuses a check can produce. STATE_UNKNOWN is left out because it stands only for "no
// earlier status" in mail_change.
bool is_check_outcome(NodeStatus status) {
    return status == STATE_AVAILABLE || status == STATE_ONLY_PING_WORKS || status == STATE_UNAVAILABLE;
}

}  // namespace

// Each call gets a service connection from channel and sends one status update through a proxy
// over it.
void notify_configurator(const std::string& node_id, NodeStatus status) {
    auto client = channel::get_service_connection();
    channel::ServiceProxy(*client).update_dicom_node_status(node_id, status);
}

SmtpConnection get_smtp_settings() {
    auto client = channel::get_service_connection();
    return channel::ServiceProxy(*client).get_smtp_connection();
}

Notifier::Notifier() : Notifier(default_links()) {}

Notifier::Notifier(Links links) : links_(std::move(links)) {}

// Updates the configurator first: if that throws, no mail is sent. Inside the class, the
// unqualified call resolves to the member, not to the free function.
void Notifier::notify_others(const DicomNode& node, NodeStatus status) {
    notify_configurator(node.uid, status);
    notify_via_email(node, status);
}

void Notifier::notify_configurator(const std::string& node_id, NodeStatus status) {
    links_.update_status(node_id, status);
}

SmtpConnection Notifier::get_smtp_settings() {
    return links_.fetch_smtp_settings();
}

void Notifier::notify_via_email(const DicomNode& node, NodeStatus status) {
    // The cache only ever holds check outcomes; anything else would make later comparisons
    // meaningless.
    if (!is_check_outcome(status)) {
        throw std::invalid_argument("a check cannot report the status " + std::to_string(status));
    }
    // Lookup, mail and cache update all run under the lock, so two checks of the same node are
    // handled one after the other and mail a given change once. The SMTP settings fetch and the
    // send also happen while the lock is held.
    std::scoped_lock hold(lock_);
    if (node_exists_in_old_statuses(node)) {
        const NodeStatus old_status = get_old_status(node);
        if (old_status != status) {
            // A failed fetch leaves the old status in place, so the next check tries again.
            mail_change(old_status, status, node);
        }
    } else {
        // A node seen for the first time is cached at once and mailed only when it is not
        // available, as a change from unknown: a first UNAVAILABLE mails "is not available!",
        // while a first AVAILABLE mails nothing.
        add_node_to_status_list(node, status);
        if (status != STATE_AVAILABLE) {
            mail_change(STATE_UNKNOWN, status, node);
        }
    }
    // For a new node this rewrites the status add_node_to_status_list just stored.
    update_node_status(node, status);
}

void Notifier::mail_change(NodeStatus old_status, NodeStatus status, const DicomNode& node) {
    // Fetched on every change, so a settings change applies to the next mail. With mail disabled
    // the change is dropped, and the caller still records the new status.
    const SmtpConnection settings = get_smtp_settings();
    if (!settings.enabled) {
        return;
    }
    const StatusMail mail = build_email_based_on_stauses(old_status, status, node);
    // The sender logs its own failures; the change counts as handled either way.
    (void)links_.send_mail(mail.subject, mail.body, settings, mail.send_with_priority);
}

StatusMail Notifier::build_email_based_on_stauses(NodeStatus old_status, NodeStatus status,
                                                  const DicomNode& node) {
    const std::string& ae = node.ae_title;
    const std::string where = ae + " at " + node.host + ":" + std::to_string(node.port);

    StatusMail mail;
    std::string first_line;
    const auto not_available = [&](const std::string& subject_tail, const std::string& line_tail) {
        mail.subject = "NODEWARD: " + ae + subject_tail;
        first_line = where + line_tail;
        mail.send_with_priority = true;
    };
    const auto available_again = [&] {
        mail.subject = "NODEWARD: " + ae + " is available again!";
        first_line = where + " is available again.";
        mail.send_with_priority = false;
    };

    if (old_status == STATE_UNKNOWN && status == STATE_ONLY_PING_WORKS) {
        not_available(" is not available!", " is not available, but ping works.");
    } else if (old_status == STATE_UNKNOWN && status == STATE_UNAVAILABLE) {
        not_available(" is not available!", " is not available.");
    } else if (old_status == STATE_AVAILABLE && status == STATE_ONLY_PING_WORKS) {
        not_available(" is not available anymore!", " is not available anymore, but ping works.");
    } else if (old_status == STATE_AVAILABLE && status == STATE_UNAVAILABLE) {
        not_available(" is not available anymore!", " is not available anymore.");
    } else if (old_status == STATE_UNAVAILABLE && status == STATE_AVAILABLE) {
        available_again();
    } else if (old_status == STATE_UNAVAILABLE && status == STATE_ONLY_PING_WORKS) {
        not_available(" is not available!", " is not available, but pings works.");
    } else if (old_status == STATE_ONLY_PING_WORKS && status == STATE_AVAILABLE) {
        available_again();
    } else if (old_status == STATE_ONLY_PING_WORKS && status == STATE_UNAVAILABLE) {
        not_available(" is not available!", " is not available and ping does not work anymore.");
    } else {
        // Reached by UNKNOWN to AVAILABLE or by an unchanged status, neither of which
        // notify_via_email passes here.
        throw std::invalid_argument("no status mail for the change from " + std::to_string(old_status) +
                                    " to " + std::to_string(status));
    }

    // The body is the first line, then the description line, a blank line and the signature.
    mail.body = first_line + "\nDescription: " + node.description + "\n\n" + std::string(MAIL_SIGNATURE);
    return mail;
}

// Returns a copy taken under the lock, so a caller reads a consistent snapshot while checks keep
// updating.
std::vector<Notifier::Entry> Notifier::old_statuses() const {
    std::scoped_lock hold(lock_);
    return old_statuses_;
}

// Linear search that matches on uid alone: a node whose host or port changes but keeps its uid
// keeps its cached status. notify_via_email calls these helpers with lock_ held.
std::optional<std::size_t> Notifier::get_node_index_from_status_list(const DicomNode& node) const {
    for (std::size_t i = 0; i < old_statuses_.size(); ++i) {
        if (old_statuses_[i].node.uid == node.uid) {
            return i;
        }
    }
    return std::nullopt;
}

bool Notifier::node_exists_in_old_statuses(const DicomNode& node) const {
    return get_node_index_from_status_list(node).has_value();
}

NodeStatus Notifier::get_old_status(const DicomNode& node) const {
    const auto index = get_node_index_from_status_list(node);
    // STATE_UNKNOWN when the uid is absent, although notify_via_email checks for its presence
    // first.
    return index ? old_statuses_[*index].old_status : STATE_UNKNOWN;
}

void Notifier::add_node_to_status_list(const DicomNode& node, NodeStatus status) {
    // Does not check for duplicates; notify_via_email calls it only after the uid lookup has
    // failed.
    old_statuses_.push_back(Entry{node, status});
}

void Notifier::update_node_status(const DicomNode& node, NodeStatus status) {
    // Does nothing for a uid that is not in the list.
    if (const auto index = get_node_index_from_status_list(node)) {
        old_statuses_[*index].old_status = status;
    }
}

Notifier& process_notifier() {
    // Never destroyed: check workers may still be inside it while the process exits.
    static Notifier* const notifier = new Notifier();
    // The local static is initialised once on the first call, even when several threads call at
    // the same time.
    return *notifier;
}

}  // namespace nodeward
