// Status mails end to end: the notifier reports over a real control-channel connection to a fake
// configuration service and mails through the real sender to a fake SMTP server.

#include "service/notifier.h"

#include "channel/errors.h"
#include "child_process.h"
#include "fake_configuration_service.h"
#include "fake_smtp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeConfigurationService;
using testing::FakeSmtpServer;
using testing::StatusReport;

// These lines follow the description line in every expected body. The two newlines leave one blank
// line before the signature.
const std::string SIGNATURE_LINES = "\n\n\xC2\xA9 Brenvald https://brenvald.example";

// The fake configuration service hands out SMTP settings that point at the fake SMTP server.
// settings_fetches counts how often the notifier asks for them.
class NotifierMail : public ::testing::Test {
protected:
    void SetUp() override {
        service.use_as_service_connection();
        service.set_smtp_connection(smtp.settings());
    }

    std::size_t settings_fetches() const { return service.call_count("get_smtp_connection"); }

    FakeConfigurationService service;
    FakeSmtpServer smtp;
    Notifier notifier;  // the real links: fresh connections, real sender
    // The name, host and port build each mail's first line, for example "ARCHIVE at
    // pacs.example.invalid:104". The description becomes the "Description:" line.
    DicomNode node{"ARCHIVE", "pacs.example.invalid", 104, "Main archive", 1, 5};
};

// Each case uses a node with a new uid, so the notifier has no entry for it. When `from` is set,
// it is reported first to seed that entry.
TEST_F(NotifierMail, EveryMailableTransitionHasItsSubjectFirstLineAndPriority) {
    struct Case {
        NodeStatus from;  // STATE_UNKNOWN: the node's first sighting
        NodeStatus to;
        const char* subject;
        const char* first_line;
        bool priority;
    };
    const Case cases[] = {
        {STATE_UNKNOWN, STATE_ONLY_PING_WORKS, "NODEWARD: ARCHIVE is not available!",
         "ARCHIVE at pacs.example.invalid:104 is not available, but ping works.", true},
        {STATE_UNKNOWN, STATE_UNAVAILABLE, "NODEWARD: ARCHIVE is not available!",
         "ARCHIVE at pacs.example.invalid:104 is not available.", true},
        {STATE_AVAILABLE, STATE_ONLY_PING_WORKS, "NODEWARD: ARCHIVE is not available anymore!",
         "ARCHIVE at pacs.example.invalid:104 is not available anymore, but ping works.", true},
        {STATE_AVAILABLE, STATE_UNAVAILABLE, "NODEWARD: ARCHIVE is not available anymore!",
         "ARCHIVE at pacs.example.invalid:104 is not available anymore.", true},
        {STATE_UNAVAILABLE, STATE_AVAILABLE, "NODEWARD: ARCHIVE is available again!",
         "ARCHIVE at pacs.example.invalid:104 is available again.", false},
        {STATE_UNAVAILABLE, STATE_ONLY_PING_WORKS, "NODEWARD: ARCHIVE is not available!",
         "ARCHIVE at pacs.example.invalid:104 is not available, but pings works.", true},
        {STATE_ONLY_PING_WORKS, STATE_AVAILABLE, "NODEWARD: ARCHIVE is available again!",
         "ARCHIVE at pacs.example.invalid:104 is available again.", false},
        {STATE_ONLY_PING_WORKS, STATE_UNAVAILABLE, "NODEWARD: ARCHIVE is not available!",
         "ARCHIVE at pacs.example.invalid:104 is not available and ping does not work anymore.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first_line));
        DicomNode subject_node = node;
        subject_node.regenerate_uid();  // a node of its own for every case
        std::size_t mails_before = smtp.mails().size();
        // A first sighting mails unless the node is AVAILABLE. From UNAVAILABLE, the seeding
        // report already sends a "not available!" mail, so one more mail is expected before the
        // case's own.
        if (c.from != STATE_UNKNOWN) {
            notifier.notify_others(subject_node, c.from);
            if (c.from != STATE_AVAILABLE) {
                ++mails_before;  // the first sighting's own mail
            }
        }
        notifier.notify_others(subject_node, c.to);

        // Waits for exactly one more mail than before. The ASSERT below also rules out an extra
        // one.
        ASSERT_TRUE(smtp.wait_for_mails(mails_before + 1, 5s));
        const auto mails = smtp.mails();
        ASSERT_EQ(mails.size(), mails_before + 1);
        const auto& mail = mails.back();
        EXPECT_EQ(mail.subject(), c.subject);
        EXPECT_EQ(mail.body(), std::string(c.first_line) + "\nDescription: Main archive" + SIGNATURE_LINES);
        // Bad-news mails carry X-Priority "2". Mails that the node is available again carry no
        // such header.
        const auto priority = mail.header("X-Priority");
        if (c.priority) {
            EXPECT_EQ(priority, std::optional<std::string>("2"));
        } else {
            EXPECT_FALSE(priority.has_value());
        }
    }
}

// Two AVAILABLE reports for a new node both reach the configurator. No settings fetch and no SMTP
// connection happen.
TEST_F(NotifierMail, FirstSightingAvailableFetchesNoSettingsAndSendsNothing) {
    notifier.notify_others(node, STATE_AVAILABLE);
    notifier.notify_others(node, STATE_AVAILABLE);
    EXPECT_EQ(service.status_reports(),
              (std::vector<StatusReport>{{node.uid, STATE_AVAILABLE}, {node.uid, STATE_AVAILABLE}}));
    EXPECT_EQ(settings_fetches(), 0u);
    EXPECT_EQ(smtp.connection_count(), 0u);
}

// Five rounds alternate UNAVAILABLE and AVAILABLE. Each round two threads report the same change
// at once, and only one mail goes out. Reports total 1 + 5 × 2 = 11.
TEST_F(NotifierMail, TwoConcurrentReportsOfOneChangeSendOneMail) {
    notifier.notify_others(node, STATE_AVAILABLE);
    for (int round = 0; round < 5; ++round) {
        const NodeStatus next = round % 2 == 0 ? STATE_UNAVAILABLE : STATE_AVAILABLE;
        // Neither thread passes arrive_and_wait until both have arrived, so the two calls start
        // together.
        std::latch go(2);
        {
            std::jthread first([&] { go.arrive_and_wait(); notifier.notify_others(node, next); });
            std::jthread second([&] { go.arrive_and_wait(); notifier.notify_others(node, next); });
        }
        // After round r, exactly r + 1 mails are expected.
        ASSERT_TRUE(smtp.wait_for_mails(static_cast<std::size_t>(round) + 1, 5s));
    }
    EXPECT_EQ(smtp.mails().size(), 5u) << "one mail per change, however many reports";
    EXPECT_EQ(service.status_reports().size(), 11u) << "every report reaches the configurator";
}

// A failed status update throws before any settings fetch. The cached AVAILABLE stays, so the next
// successful report still mails the change.
TEST_F(NotifierMail, ConfiguratorFailureStopsBeforeTheMailPath) {
    notifier.notify_others(node, STATE_AVAILABLE);
    service.fail_operation("update_dicom_node_status", "row store failed");
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), channel::ChannelError);
    EXPECT_EQ(settings_fetches(), 0u);

    // nullopt clears the injected failure.
    service.fail_operation("update_dicom_node_status", std::nullopt);
    notifier.notify_others(node, STATE_UNAVAILABLE);
    ASSERT_TRUE(smtp.wait_for_mails(1, 5s));
    EXPECT_EQ(smtp.mails()[0].subject(), "NODEWARD: ARCHIVE is not available anymore!");
}

// No one listens on a free port, so the connect fails. The notifier adds no entry for the node.
TEST_F(NotifierMail, NothingListeningOnTheChannelFailsTheReport) {
    setenv("NODEWARD_CONTROL_PORT", std::to_string(testing::free_tcp_port()).c_str(), 1);
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), channel::ConnectError);
    EXPECT_TRUE(notifier.old_statuses().empty());
}

// A second server with another recipient is only reached if settings are fetched again for the
// second mail. A failed fetch throws, and the next report retries it.
TEST_F(NotifierMail, SettingsAreFetchedAnewForEveryMail) {
    notifier.notify_others(node, STATE_UNAVAILABLE);
    ASSERT_TRUE(smtp.wait_for_mails(1, 5s));

    FakeSmtpServer second_server;
    service.set_smtp_connection(second_server.settings({"night-shift@example.test"}));
    notifier.notify_others(node, STATE_AVAILABLE);
    ASSERT_TRUE(second_server.wait_for_mails(1, 5s));
    EXPECT_EQ(second_server.mails()[0].recipients, std::vector<std::string>{"night-shift@example.test"});
    EXPECT_EQ(settings_fetches(), 2u);

    service.fail_operation("get_smtp_connection", "file unreadable");
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), channel::ChannelError);
    service.fail_operation("get_smtp_connection", std::nullopt);
    notifier.notify_others(node, STATE_UNAVAILABLE);
    // The retry can mail because the failed fetch left the node's old status in place.
    ASSERT_TRUE(second_server.wait_for_mails(2, 5s)) << "the failed fetch is retried by the next report";
}

}  // namespace
}  // namespace nodeward
