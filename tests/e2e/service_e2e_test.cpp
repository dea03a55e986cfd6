// The whole service as a process: console and service mode, node changes over the control
// channel, real DICOM peers, status mails, stop signals.
#include "channel/client.h"
#include "channel/service_proxy.h"
#include "encryption.h"
#include "fake_dicom_peer.h"
#include "fake_smtp_server.h"
#include "service_process.h"
#include "storescp_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeDicomPeer;
using testing::FakeSmtpServer;
using testing::ServiceProcess;
using testing::StorescpProcess;

// A configurator's connection: counts the status callbacks.
class Configurator {
public:
    // proxy is built on the client held in client_, so client_ must stay declared before proxy, as
    // it is below. The handler is installed before registering for status callbacks.
    explicit Configurator(std::uint16_t port) : client_(channel::Client::connect("127.0.0.1", port)), proxy(*client_) {
        client_->set_notification_handler([this](const std::string& method, const channel::Json&) {
            // Other notifications are ignored; only status changes wake waiters.
            if (method != channel::ON_STATUS_CHANGED) return;
            std::scoped_lock lock(mutex_);
            ++callbacks_;
            changed_.notify_all();
        });
        proxy.register_on_status_changed_callback();
    }

    // Waits until a callback has come and the node's row holds `status`.
    bool wait_for_status(const std::string& uid, NodeStatus status, std::chrono::milliseconds limit = 30s) {
        // Each pass reads the full node list, then sleeps until a newer callback arrives or the
        // deadline passes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (const auto& row : proxy.get_all_dicom_nodes()) {
                if (row.node.uid == uid && row.status == status) return true;
            }
            std::unique_lock lock(mutex_);
            // Any callback newer than seen ends the wait and the list is read again; the callback
            // may concern another node, hence the loop.
            const int seen = callbacks_;
            if (!changed_.wait_until(lock, deadline, [&] { return callbacks_ > seen; })) return false;
        }
    }

    int callbacks() {
        std::scoped_lock lock(mutex_);
        return callbacks_;
    }

private:
    std::unique_ptr<channel::Client> client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int callbacks_ = 0;

public:
    channel::ServiceProxy proxy;
};

// Every test node points at the loopback address. The description "room <AE>" is what the status
// mail quotes, as the DOOMED check shows.
DicomNode local_node(const std::string& ae, std::uint16_t port, double interval = 5, double timeout = 5) {
    return DicomNode(ae, "127.0.0.1", port, "room " + ae, interval, timeout);
}

// Returns an empty string when no row has that AE title. The uid is only known once the service
// holds the node, so tests look it up after adding.
std::string uid_of(channel::ServiceProxy& proxy, const std::string& ae) {
    for (const auto& row : proxy.get_all_dicom_nodes()) {
        if (row.node.ae_title == ae) return row.node.uid;
    }
    return {};
}

// Declared ahead so that the test body can wrap the whole scenario in one try block.
void nodes_settings_mails_and_interrupt(ServiceProcess& service);

TEST(ServiceEndToEndTest, NodesSettingsMailsAndInterrupt) {
    ServiceProcess service;
    // A thrown error becomes one failure that carries the service's exit status, log and console
    // output.
    try {
        nodes_settings_mails_and_interrupt(service);
    } catch (const std::exception& failure) {
        // The 100 ms wait only samples whether the process has ended; no value is reported as
        // running.
        const auto status = service.process().wait_for_exit(std::chrono::milliseconds(100));
        FAIL() << failure.what() << "\nservice exit status: " << (status ? std::to_string(*status) : "running") << "\nlog:\n" << service.log() << "\noutput:\n" << service.output();
    }
}

void nodes_settings_mails_and_interrupt(ServiceProcess& service) {
    // The test side loads the same password key as the service.
    password_key::use(service.password_key());
    Configurator configurator(service.port());
    auto& proxy = configurator.proxy;
    EXPECT_TRUE(proxy.get_all_dicom_nodes().empty());

    // A node that answers.
    StorescpProcess storescp;
    proxy.add_dicom_node(local_node("ARCHIVE", storescp.port()));
    const std::string archive = uid_of(proxy, "ARCHIVE");
    // storescp answers C-ECHO, so the node reaches STATE_AVAILABLE. The config check confirms the
    // node was saved under its uid.
    ASSERT_TRUE(configurator.wait_for_status(archive, STATE_AVAILABLE)) << service.log();
    EXPECT_TRUE(service.wait_for_log("   INFO C-ECHO for ARCHIVE: C-ECHO Response: 0x0000 (Success)", 5s));
    EXPECT_NE(std::string::npos, service.config().find("\"id\": \"" + archive + "\""));

    // A node that rejects the association on a host that answers ping.
    FakeDicomPeer rejecter(FakeDicomPeer::Behaviour::reject);
    proxy.add_dicom_node(local_node("REJECTER", rejecter.port()));
    const std::string rejecter_uid = uid_of(proxy, "REJECTER");
    ASSERT_TRUE(configurator.wait_for_status(rejecter_uid, STATE_ONLY_PING_WORKS)) << service.log();
    EXPECT_TRUE(service.wait_for_log("C-ECHO for REJECTER: Association was rejected by the peer", 5s));
    EXPECT_TRUE(service.wait_for_log("   INFO PING for REJECTER: True", 5s));

    // The system-wide calling AE title is fetched for every check.
    FakeDicomPeer listener(FakeDicomPeer::Behaviour::answer);
    proxy.add_dicom_node(local_node("LISTENER", listener.port()));
    // wait_until_ended(1, ...) waits for the first finished association, whose calling AE is still
    // the system-wide default.
    ASSERT_TRUE(listener.wait_until_ended(1, 20s));
    EXPECT_EQ("NODEWARD", listener.record().calling_ae);
    proxy.update_calling_aet("NEWAET");
    EXPECT_EQ("NEWAET", proxy.get_calling_aet());
    EXPECT_NE(std::string::npos, service.config().find("\"AET\": \"NEWAET\""));
    // check_dicom_node_once forces a check at once, so the second association carries the new
    // calling AE without waiting for the interval.
    proxy.check_dicom_node_once(proxy.get_dicom_node(-1));
    ASSERT_TRUE(listener.wait_until_ended(2, 20s));
    EXPECT_EQ("NEWAET", listener.record().calling_ae);

    // Modify (disable) and remove.
    DicomNode disabled = proxy.get_dicom_node(0);
    disabled.enabled = false;
    disabled.description = "switched off";
    proxy.update_dicom_node(disabled);
    EXPECT_EQ(RowContent(disabled), proxy.get_all_dicom_nodes()[0]);
    EXPECT_NE(std::string::npos, service.config().find("\"description\": \"switched off\""));
    proxy.remove_dicom_node(rejecter_uid);
    // Removal also drops the uid from the saved config, leaving ARCHIVE and LISTENER.
    EXPECT_EQ(std::string::npos, service.config().find(rejecter_uid));
    EXPECT_EQ(2u, proxy.get_all_dicom_nodes().size());

    // Mail: the test mail goes out without priority, a status mail of a node that went down with it.
    FakeSmtpServer smtp;
    // get_test_mail_error having no value means the test mail was sent.
    proxy.send_test_email(smtp.settings());
    EXPECT_EQ(std::nullopt, proxy.get_test_mail_error());
    proxy.update_smtp_connection(smtp.settings());
    StorescpProcess doomed;
    // An interval of 0.02 and a timeout of 2 make checks repeat quickly, so the loss is noticed
    // soon after the kill.
    proxy.add_dicom_node(local_node("DOOMED", doomed.port(), 0.02, 2));
    const std::string doomed_uid = uid_of(proxy, "DOOMED");
    ASSERT_TRUE(configurator.wait_for_status(doomed_uid, STATE_AVAILABLE)) << service.log();
    ::kill(doomed.pid(), SIGKILL);
    ASSERT_TRUE(configurator.wait_for_status(doomed_uid, STATE_ONLY_PING_WORKS)) << service.log();
    // Two mails are expected: the test mail and the status mail for DOOMED.
    ASSERT_TRUE(smtp.wait_for_mails(2, 20s)) << service.log();
    const auto mails = smtp.mails();
    EXPECT_EQ("NODEWARD: Test Email!", mails[0].subject());
    EXPECT_FALSE(mails[0].header("X-Priority"));
    EXPECT_EQ("NODEWARD: DOOMED is not available anymore!", mails[1].subject());
    // The status mail carries X-Priority 2, while the test mail has no such header.
    EXPECT_EQ("2", mails[1].header("X-Priority"));
    EXPECT_EQ("DOOMED at 127.0.0.1:" + std::to_string(doomed.port()) +
                  " is not available anymore, but ping works.\nDescription: room DOOMED\n\n\xC2\xA9 Brenvald https://brenvald.example",
              mails[1].body());

    // Ctrl+C.
    service.process().send_signal(SIGINT);
    // Exit status 0 and the closing messages in output and log show that SIGINT leads to an
    // orderly shutdown.
    EXPECT_EQ(0, service.process().wait_for_exit(10s));
    EXPECT_NE(std::string::npos, service.output().find("Keyboard interrupt! Closing application...\n"));
    EXPECT_NE(std::string::npos, service.log().find("   INFO Server stopped."));
}

TEST(ServiceEndToEndTest, ServiceModeStopsOnSigterm) {
    // Empty arguments select service mode instead of the default used by the other tests.
    ServiceProcess service(ServiceProcess::Options{.arguments = {}});
    ASSERT_TRUE(service.wait_for_log("   INFO Server started.", 10s));
    service.process().send_signal(SIGTERM);
    EXPECT_EQ(0, service.process().wait_for_exit(10s));
    const std::string log = service.log();
    // A missing earlier message gives npos and fails the comparison, but a missing later one would
    // pass it, so the last line checks the final stop message on its own.
    EXPECT_LT(log.find("   INFO NODEWARD service started"), log.find("   INFO Starting server..."));
    EXPECT_LT(log.find("   INFO Server stopped."), log.find("   INFO NODEWARD service stopped"));
    EXPECT_NE(std::string::npos, log.find("NODEWARD service stopped"));
}

TEST(ServiceEndToEndTest, SecondInstanceReportsThePortInUseAndKeepsRunning) {
    ServiceProcess first;
    // The second instance gets the first one's port and is not waited on for serving, since it
    // never serves.
    ServiceProcess second(ServiceProcess::Options{.port = first.port(), .wait_until_serving = false});
    ASSERT_TRUE(second.wait_for_log("  ERROR Server cannot be started. (", 10s)) << second.log();
    EXPECT_NE(std::string::npos, second.log().find("Address already in use"));
    // The bind failure is logged, but the process stays up and still exits with 0 on SIGTERM.
    EXPECT_TRUE(second.process().running());
    second.process().send_signal(SIGTERM);
    EXPECT_EQ(0, second.process().wait_for_exit(10s));
}

TEST(ServiceEndToEndTest, BrokenConfigurationEndsTheStart) {
    // Truncated JSON in the config must end start-up with exit status 255 and an error naming the
    // config file.
    ServiceProcess service(ServiceProcess::Options{.config_json = "{\"Version\": 1.2, \"AET\": ",
                                                   .wait_until_serving = false});
    EXPECT_EQ(255, service.process().wait_for_exit(10s));
    EXPECT_NE(std::string::npos, service.log().find("  ERROR Config file: ")) << service.log();
}

TEST(ServiceEndToEndTest, ServiceManagementInstallsAndRemovesTheUnit) {
    testing::TempFolder units;
    // The environment variable redirects the unit folder to a temporary one, so install and remove
    // touch only test files.
    const std::vector<std::pair<std::string, std::string>> env{{"NODEWARD_SYSTEMD_UNIT_DIR", units.path().string()}};
    {
        ServiceProcess install(ServiceProcess::Options{.arguments = {"install"}, .wait_until_serving = false, .extra_env = env});
        EXPECT_EQ(0, install.process().wait_for_exit(10s)) << install.output();
        const std::string unit = testing::read_text(units / "nodeward.service");
        EXPECT_NE(std::string::npos, unit.find("Description=Monitors the availability of DICOM nodes in a network.\n"));
        EXPECT_NE(std::string::npos, unit.find("ExecStart=" + std::filesystem::canonical(ServiceProcess::program()).string() + "\n"));
        // The log file proves start-up ran even for install; the missing "Starting server" line
        // proves the server never started.
        EXPECT_TRUE(std::filesystem::exists(install.data_folder() / "NODEWARD.log")) << "start-up ran";
        EXPECT_EQ(std::string::npos, install.log().find("Starting server")) << "no application thread";
    }
    {
        ServiceProcess remove(ServiceProcess::Options{.arguments = {"remove"}, .wait_until_serving = false, .extra_env = env});
        EXPECT_EQ(0, remove.process().wait_for_exit(10s)) << remove.output();
        EXPECT_FALSE(std::filesystem::exists(units / "nodeward.service"));
    }
    // An argument that is not a known command gives exit status 2 and the usage text.
    ServiceProcess unknown(ServiceProcess::Options{.arguments = {"Console"}, .wait_until_serving = false, .extra_env = env});
    EXPECT_EQ(2, unknown.process().wait_for_exit(10s));
    EXPECT_NE(std::string::npos, unknown.output().find("Usage:"));
}

}  // namespace
}  // namespace nodeward
