#pragma once
// Typed calls of the configuration service's published operations over one client connection.
// Failures surface as the channel's exceptions (see channel/errors.h).

#include "channel/client.h"
#include "config/data_classes.h"

#include <optional>
#include <string>
#include <vector>

namespace nodeward::channel {

class ServiceProxy {
public:
    explicit ServiceProxy(Client& client) : client_(client) {}

    // The service then sends the notification "on_status_changed" over this connection.
    void register_on_status_changed_callback();
    void update_dicom_node_status(const std::string& node_id, NodeStatus new_status);
    void add_dicom_node(const DicomNode& node);
    void reset_all_node_status();
    void check_all_nodes_once();
    void update_dicom_node(const DicomNode& node);
    DicomNode get_dicom_node(int row);
    void remove_dicom_node(const std::string& node_uid);
    std::vector<RowContent> get_all_dicom_nodes();
    std::string get_calling_aet();
    void update_calling_aet(const std::string& new_aet);
    void update_smtp_connection(const SmtpConnection& new_smtp);
    SmtpConnection get_smtp_connection();
    void check_dicom_node_once(const DicomNode& node);
    // Waits for the mail dialogue; the outcome is read with get_test_mail_error.
    void send_test_email(const SmtpConnection& smtp_settings);
    std::optional<std::string> get_test_mail_error();

private:
    Client& client_;
};

inline constexpr const char* ON_STATUS_CHANGED = "on_status_changed";

}  // namespace nodeward::channel
