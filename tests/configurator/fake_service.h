#pragma once
// An in-memory stand-in for the service behind the control channel: it answers the published
// operations over Client objects of its own, calls a registered client back on a status change
// from a thread of its own (as the real reader thread would), and can be stopped so that every
// connection ends and new ones are refused.

#include "channel/client.h"
#include "config/data_classes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodeward::testing {

class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // A new connection; throws channel::ConnectError while the service is stopped.
    std::unique_ptr<channel::Client> connect();
    // Ends every connection (their disconnect handlers run) and refuses new ones.
    void stop();
    void start();

    void set_rows(std::vector<RowContent> rows);
    std::vector<RowContent> rows() const;
    // As a check worker's report: stores the status and, on a change, calls the registered
    // client back.
    void report_status(const std::string& uid, NodeStatus status);

    std::string calling_aet() const;
    void set_calling_aet(std::string aet);
    SmtpConnection smtp() const;
    void set_smtp(SmtpConnection smtp);

    // Methods received so far, in order.
    std::vector<std::string> calls() const;
    bool was_called(const std::string& method) const;
    // Nodes received by check_dicom_node_once, settings received by send_test_email.
    std::vector<DicomNode> checked_nodes() const;
    std::vector<SmtpConnection> test_mails() const;

    // What the next test mails report (no value: sent).
    void set_test_mail_result(std::optional<std::string> error);
    // While held, send_test_email waits until released (or its connection ends).
    void hold_test_mails();
    void release_test_mails();
    std::size_t waiting_test_mails() const;

    // The method fails on the service's side with this message until cleared (empty).
    void fail_method(const std::string& method, const std::string& message);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace nodeward::testing
