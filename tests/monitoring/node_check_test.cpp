// One node check with the real probes against loopback peers, the real notifier and a fake
// configuration service on the control channel.

#include "service/queue.h"

#include "channel/errors.h"
#include "child_process.h"
#include "fake_configuration_service.h"
#include "fake_dicom_peer.h"
#include "logger.h"
#include "monitoring/log_records.h"
#include "service/notifier.h"
#include "storescp_process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeConfigurationService;
using testing::FakeDicomPeer;
using testing::StatusReport;

// Each test gets a new log folder, a fake configuration service that answers the control channel
// and a fresh notifier, so logged lines and status reports start out empty.
class NodeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The INFO expectations below match lines exactly, so nothing besides the check itself may
        // write to this log.
        logger::disable_third_party_logging();
        // An ASSERT in SetUp stops the test before its body runs if the log cannot be opened.
        ASSERT_TRUE(logger::open_log_file(log_folder / "NODEWARD.log"));
        // Every call counted and every report read through `service` depends on this step.
        service.use_as_service_connection();
    }
    // Closing here lets the next test's SetUp open its own file in its own folder.
    void TearDown() override { logger::close_log_file(); }

    // Rereads the whole file on every call, so each result also holds the lines earlier checks in
    // the same test produced.
    std::vector<std::string> info_lines() const {
        return testing::logged_messages(log_folder / "NODEWARD.log", "INFO");
    }

    testing::TempFolder log_folder;
    FakeConfigurationService service;
    Notifier notifier;  // fresh cache for every test
};

// The node carries its own calling AE, so the check never asks the service for one and yields one
// INFO line and one AVAILABLE report.
TEST_F(NodeCheck, AnsweringNodeIsAvailableWithOneLogLineAndItsOwnCallingAe) {
    testing::StorescpProcess storescp;
    const DicomNode node("STORE", "127.0.0.1", storescp.port(), "", 1, 5, "OWN_AET");
    DicomNodesQueue::check_dicom_node(node, notifier);

    EXPECT_EQ(info_lines(), std::vector<std::string>{"C-ECHO for STORE: C-ECHO Response: 0x0000 (Success)"});
    EXPECT_EQ(service.status_reports(), (std::vector<StatusReport>{{node.uid, STATE_AVAILABLE}}));
    EXPECT_EQ(service.call_count("get_calling_aet"), 0u);
}

// An empty stored calling AE makes each check ask the service. Changing the answer between checks,
// and reading the title the peer saw, shows that no earlier answer is reused.
TEST_F(NodeCheck, EmptyCallingAeIsFetchedAnewForEveryCheck) {
    FakeDicomPeer peer(FakeDicomPeer::Behaviour::answer);
    const DicomNode node("PEER", "127.0.0.1", peer.port(), "", 1, 5, "");

    service.set_calling_aet("FIRST_AET");
    DicomNodesQueue::check_dicom_node(node, notifier);
    EXPECT_EQ(peer.record().calling_ae, "FIRST_AET");

    service.set_calling_aet("SECOND_AET");
    DicomNodesQueue::check_dicom_node(node, notifier);
    EXPECT_EQ(peer.record().calling_ae, "SECOND_AET");
    // One fetch per check: two checks, two calls.
    EXPECT_EQ(service.call_count("get_calling_aet"), 2u);
}

// Three blanks are not an empty title, so the stored value is used as it is. Only the service call
// count is asserted, whether or not the check throws.
TEST_F(NodeCheck, BlankCallingAeIsUsedAsStoredWithoutAskingTheService) {
    testing::StorescpProcess storescp;
    const DicomNode node("STORE", "127.0.0.1", storescp.port(), "", 1, 1, "   ");
    try {
        DicomNodesQueue::check_dicom_node(node, notifier);
    } catch (const std::exception&) {
        // The DICOM client may refuse such a title; that is its call, not ours.
    }
    EXPECT_EQ(service.call_count("get_calling_aet"), 0u);
}

// The cases share one log and one report list, so `reports` and `lines_before` carry forward what
// earlier cases already produced.
TEST_F(NodeCheck, FailedEchoIsFollowedByOnePingAndItsOutcome) {
    struct Case {
        const char* name;
        FakeDicomPeer::Behaviour behaviour;
        std::vector<std::string> lines;
        NodeStatus status;
    };
    const Case cases[] = {
        {"rejected, host pings", FakeDicomPeer::Behaviour::reject,
         {"C-ECHO for ARCHIVE: Association was rejected by the peer", "PING for ARCHIVE: True"},
         STATE_ONLY_PING_WORKS},
        {"non-zero status, host pings", FakeDicomPeer::Behaviour::answer,
         {"C-ECHO for ARCHIVE: C-ECHO Response: 0x0110", "PING for ARCHIVE: True"}, STATE_ONLY_PING_WORKS},
    };
    std::size_t reports = 0;
    std::size_t lines_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answering peer replies with this status, as the expected line of the second case
        // shows.
        FakeDicomPeer peer(c.behaviour, 0x0110);
        const DicomNode node("ARCHIVE", "127.0.0.1", peer.port(), "", 1, 5, "NODEWARD");
        DicomNodesQueue::check_dicom_node(node, notifier);
        ++reports;

        const auto lines = info_lines();
        // Only this case's lines are compared. The first case adds two lines, so the second
        // compares from index 2 onward.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()), c.lines);
        lines_before = lines.size();
        // ASSERT, so back() below cannot pick up a report from an earlier case.
        ASSERT_EQ(service.status_reports().size(), reports);
        EXPECT_EQ(service.status_reports().back(), (StatusReport{node.uid, c.status}));
    }
}

// The reserved .invalid domain never resolves, so both probes fail. The echo failure text varies,
// so only its prefix is checked: rfind with position 0 is a starts-with test.
TEST_F(NodeCheck, NothingAnswersGivesUnavailable) {
    const DicomNode node("GHOST", "nothing-here.invalid", 104, "", 1, 2, "NODEWARD");
    DicomNodesQueue::check_dicom_node(node, notifier);
    const auto lines = info_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("C-ECHO for GHOST: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "PING for GHOST: False");
    EXPECT_EQ(service.status_reports(), (std::vector<StatusReport>{{node.uid, STATE_UNAVAILABLE}}));
}

// A check whose calling-AE fetch fails is logged as an ERROR by the worker. The worker then takes
// the next item.
TEST_F(NodeCheck, QueuedCheckThatCannotReachTheChannelIsLoggedAndTheWorkerGoesOn) {
    testing::StorescpProcess storescp;
    const DicomNode needs_channel("LOST", "127.0.0.1", storescp.port(), "", 1, 5, "");
    const DicomNode fine("FOUND", "127.0.0.1", storescp.port(), "", 1, 5, "OWN_AET");
    // Every get_calling_aet call fails with this text. Only LOST asks, because FOUND carries its
    // own title.
    service.fail_operation("get_calling_aet", "settings file unreadable");
    {
        DicomNodesQueue queue;  // the real check and the process's notifier
        // Five failing items are queued before the good one. FOUND's report arriving shows the
        // workers outlived those failures.
        for (int i = 0; i < 5; ++i) {
            queue.schedule_next_check(needs_channel);
        }
        queue.schedule_next_check(fine);
        // Leaving the block destroys the queue before the log and reports are read.
        ASSERT_TRUE(service.wait_for_status_reports(1, 10s));
    }
    EXPECT_EQ(service.status_reports(), (std::vector<StatusReport>{{fine.uid, STATE_AVAILABLE}}));
    const auto errors = testing::logged_messages(log_folder / "NODEWARD.log", "ERROR");
    // One ERROR per queued LOST item.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0], "Check of LOST failed: settings file unreadable");
    // No INFO line names LOST, so each failure came before any probe started.
    for (const auto& line : info_lines()) {
        EXPECT_EQ(line.find("LOST"), std::string::npos) << "no probe ran for a failed check: " << line;
    }
}

}  // namespace
}  // namespace nodeward
