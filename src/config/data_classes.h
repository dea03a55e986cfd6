#pragma once
// The records that both programs exchange: node statuses, monitored nodes and mail settings.

#include <optional>
#include <string>
#include <vector>

namespace nodeward {

// Outcome of a node check. The numbers are part of the interface: they are stored and sent as
// plain integers.
enum NodeStatus : int {
    STATE_AVAILABLE = 0,
    STATE_ONLY_PING_WORKS = 1,
    STATE_UNAVAILABLE = 2,
    STATE_UNKNOWN = 3,
};

// One monitored DICOM node. A value: whoever holds one owns it; nodes are recognised by `uid`.
struct DicomNode {
    std::string ae_title;
    std::string host;
    int port = 0;
    std::string description;
    double interval = 0;  // minutes
    double timeout = 0;   // seconds
    std::string calling_aet;
    bool enabled = true;
    std::string uid;

    // A missing or empty uid is replaced by a freshly generated one.
    DicomNode(std::string ae_title, std::string host, int port, std::string description,
              double interval, double timeout, std::string calling_aet = "", bool enabled = true,
              std::optional<std::string> uid = std::nullopt);

    // Replaces uid by the 32 lower-case hex digits of a new random version 4 UUID.
    void regenerate_uid();

    std::string to_string() const;
    bool operator==(const DicomNode&) const = default;
};

// The mail-server settings. Field order matters: the mail sender reports the first missing one.
struct SmtpConnection {
    bool enabled = false;
    std::string server;
    int port = 0;
    std::string email;
    std::string user;
    std::string password;  // a password token, or empty
    std::vector<std::string> receiver;
    int encryption = 0;  // 0 none, 1 STARTTLS, 2 TLS from the first byte

    SmtpConnection(bool enabled, std::string server, int port, std::string authEmail,
                   std::string user, std::string authPassword,
                   std::vector<std::string> receiverList, int encryption);

    std::string to_string() const;
    bool operator==(const SmtpConnection&) const = default;
};

// One row of the service's status list: a node with its last reported status.
struct RowContent {
    DicomNode node;
    NodeStatus status = STATE_UNKNOWN;

    explicit RowContent(DicomNode node, NodeStatus status = STATE_UNKNOWN)
        : node(std::move(node)), status(status) {}
    bool operator==(const RowContent&) const = default;
};

// 32 lower-case hex digits of a random version 4 UUID (RFC 4122). Safe from any thread.
std::string new_uid();

}  // namespace nodeward
