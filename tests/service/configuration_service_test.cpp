/*
 * Tests ConfigurationService against a real configuration File seeded with three nodes, a
 * Scheduler whose check queue only records what it is given, and a mail sender whose result each
 * test chooses. The fixture builds the service lazily through service(), so a test can put entries
 * into the scheduler before the service exists. Tests then look at the service's rows, the stored
 * file, the scheduler's next check times and the recorded queue to see where each operation lands.
 * The last test drives the same service through a control channel server and two clients.
 */
#include "service/configuration_service.h"

#include "channel/client.h"
#include "channel/errors.h"
#include "channel/service_proxy.h"
#include "encryption.h"
#include "service/configuration_service_channel.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace nodeward {
namespace {

using testing::TempFolder;

// Records what the scheduler puts on the check queue.
class RecordingQueue : public CheckQueue {
public:
    // Locked because the service is also called from other threads, as in the concurrency test and
    // through the channel server.
    void schedule_next_check(const DicomNode& node) override {
        std::scoped_lock lock(mutex_);
        checked_.push_back(node);
    }
    // Returns a copy, so callers can iterate without holding the lock while new checks are
    // recorded.
    std::vector<DicomNode> checked() const {
        std::scoped_lock lock(mutex_);
        return checked_;
    }

private:
    // Mutable so the const checked() can lock it.
    mutable std::mutex mutex_;
    std::vector<DicomNode> checked_;
};

struct SentMail {
    std::string subject;
    std::string contents;
    SmtpConnection settings;
};

// Every test node shares host, port and the numeric fields; only AE title, uid and enabled vary,
// and the description follows the title, e.g. node("A", "aaaa") gives "desc A".
DicomNode node(const std::string& ae, const std::string& uid, bool enabled = true) {
    return DicomNode(ae, "127.0.0.1", 104, "desc " + ae, 5, 10, "", enabled, uid);
}

// Keeps the row order, so tests can compare both which nodes are listed and their order.
std::vector<std::string> uids(const std::vector<RowContent>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.node.uid);
    return result;
}

class ConfigurationServiceTest : public ::testing::Test {
protected:
    // The configuration file as the service finds it at start: two nodes and a disabled one.
    static bool seed(const std::filesystem::path& path) {
        // A fresh password key is installed before any File is opened on the path.
        password_key::use(password_key::generate());
        // A separate File instance writes the nodes; returning true lets this run as the
        // initializer of `seeded`.
        File seed(path);
        for (DicomNode n : {node("A", "aaaa"), node("B", "bbbb"), node("OFF", "off0", false)}) seed.add_dicom_node(n);
        return true;
    }

    // The mail lambda records every send under mail_mutex and returns mail_result, so an empty
    // optional reports success and a string reports that error.
    ConfigurationService& service() {
        if (!service_) {
            service_ = std::make_unique<ConfigurationService>(
                config, scheduler, [this](const std::string& subject, const std::string& contents, const SmtpConnection& s) {
                    std::scoped_lock lock(mail_mutex);
                    mails.push_back({subject, contents, s});
                    return mail_result;
                });
        }
        return *service_;
    }

    std::vector<std::string> scheduled_uids() const {
        std::vector<std::string> result;
        // Follows the scheduler's own order, so back() is the most recently added entry.
        for (const auto& entry : scheduler.next_check_times()) result.push_back(entry.node.uid);
        return result;
    }

    TempFolder folder;
    // Declared before `config`, so the seed is written before `config` is opened on the same path.
    bool seeded = seed(folder / "config.json");
    File config{folder / "config.json"};
    RecordingQueue queue;
    // `queue` is declared first, so it is constructed before the scheduler that is given it and
    // destroyed after it.
    Scheduler scheduler{queue};
    std::mutex mail_mutex;
    std::vector<SentMail> mails;
    std::optional<std::string> mail_result;
    // Declared last, so the service is destroyed before the members that were passed to it.
    std::unique_ptr<ConfigurationService> service_;
};

TEST_F(ConfigurationServiceTest, ListsEveryConfiguredNodeAtUnknown) {
    const auto rows = service().get_all_dicom_nodes();
    EXPECT_EQ((std::vector<std::string>{"aaaa", "bbbb", "off0"}), uids(rows));
    // No report has arrived yet, so every row, including the disabled node's, starts unknown.
    for (const auto& row : rows) EXPECT_EQ(STATE_UNKNOWN, row.status);
}

TEST_F(ConfigurationServiceTest, GetDicomNodeCountsFromEitherEnd) {
    struct Case {
        int row;
        std::optional<std::string> uid;  // no value: the call fails
    };
    // Negative rows count from the end: -1 is the last row (off0) and -3 the first (aaaa); 3 and
    // -4 are one past each end of the three rows.
    const std::vector<Case> cases = {{0, "aaaa"}, {2, "off0"}, {-1, "off0"}, {-3, "aaaa"},
                                     {3, std::nullopt}, {-4, std::nullopt}, {1000, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        if (c.uid) {
            EXPECT_EQ(*c.uid, service().get_dicom_node(c.row).uid);
        } else {
            EXPECT_THROW(service().get_dicom_node(c.row), std::out_of_range);
        }
    }
}

TEST_F(ConfigurationServiceTest, StatusReportsCallBackOnlyOnAChange) {
    int calls = 0;
    service().register_on_status_changed_callback([&calls] { ++calls; });

    // An unknown uid changes no row, so the callback stays silent.
    service().update_dicom_node_status("nope", STATE_AVAILABLE);
    EXPECT_EQ(0, calls) << "unknown uid";
    service().update_dicom_node_status("aaaa", STATE_AVAILABLE);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(STATE_AVAILABLE, service().get_all_dicom_nodes()[0].status);
    service().update_dicom_node_status("aaaa", STATE_AVAILABLE);
    EXPECT_EQ(1, calls) << "same status again";
    service().update_dicom_node_status("aaaa", STATE_UNAVAILABLE);
    EXPECT_EQ(2, calls);

    // The reset puts every row back to unknown without notifying, so the next UNAVAILABLE report
    // differs and counts as a change.
    service().reset_all_node_status();
    for (const auto& row : service().get_all_dicom_nodes()) EXPECT_EQ(STATE_UNKNOWN, row.status);
    EXPECT_EQ(2, calls) << "a reset calls nobody";
    service().update_dicom_node_status("aaaa", STATE_UNAVAILABLE);
    EXPECT_EQ(3, calls) << "after a reset the same state is a change";
}

TEST_F(ConfigurationServiceTest, GoneClientIsUnregisteredAndNewerRegistrationWins) {
    int first_calls = 0;
    int second_calls = 0;
    // There is one callback slot: the second registration replaces this one, so first_calls stays
    // 0.
    service().register_on_status_changed_callback([&] { ++first_calls; });
    service().register_on_status_changed_callback([&] {
        ++second_calls;
        throw channel::EndOfStream("gone");
    });
    // EndOfStream from the callback counts as a gone client: the slot is emptied and the report
    // still succeeds, so the next change calls nobody and second_calls stays 1.
    service().update_dicom_node_status("aaaa", STATE_AVAILABLE);  // second is gone: slot emptied
    service().update_dicom_node_status("aaaa", STATE_UNAVAILABLE);
    EXPECT_EQ(0, first_calls);
    EXPECT_EQ(1, second_calls);
    EXPECT_EQ(STATE_UNAVAILABLE, service().get_all_dicom_nodes()[0].status);

    // A client that registers while a gone one is being called keeps its registration.
    int third_calls = 0;
    // This callback registers a new one during its own call and then throws EndOfStream; emptying
    // the slot must not drop the newer registration, so the next change reaches it exactly once.
    service().register_on_status_changed_callback([&] {
        service().register_on_status_changed_callback([&] { ++third_calls; });
        throw channel::EndOfStream("gone");
    });
    service().update_dicom_node_status("aaaa", STATE_AVAILABLE);
    service().update_dicom_node_status("aaaa", STATE_UNAVAILABLE);
    EXPECT_EQ(1, third_calls);
}

TEST_F(ConfigurationServiceTest, OtherCallbackFailuresFailTheReportButKeepTheStatus) {
    service().register_on_status_changed_callback([] { throw channel::ChannelError("broken"); });
    // Any other callback error propagates out of the report, but the new status has already been
    // stored.
    EXPECT_THROW(service().update_dicom_node_status("bbbb", STATE_ONLY_PING_WORKS), channel::ChannelError);
    EXPECT_EQ(STATE_ONLY_PING_WORKS, service().get_all_dicom_nodes()[1].status);
}

TEST_F(ConfigurationServiceTest, AddWithATakenUidStoresSchedulesAndListsUnderTheNewUid) {
    // "aaaa" already belongs to node A, so the service gives the new node a different uid and uses
    // that uid in the file, the scheduler and the queue.
    service().add_dicom_node(node("NEW", "aaaa"));
    const auto rows = service().get_all_dicom_nodes();
    ASSERT_EQ(4u, rows.size());
    const std::string new_uid = rows.back().node.uid;
    EXPECT_NE("aaaa", new_uid);
    EXPECT_EQ("NEW", config.get_dicom_node(new_uid)->ae_title);
    EXPECT_EQ(new_uid, scheduled_uids().back());
    ASSERT_FALSE(queue.checked().empty());
    EXPECT_EQ(new_uid, queue.checked().back().uid) << "checked at once";
}

TEST_F(ConfigurationServiceTest, AddDisabledNodeIsListedButNotChecked) {
    // A disabled node is stored and listed but gets neither a scheduler entry nor an immediate
    // check.
    service().add_dicom_node(node("LATER", "later", false));
    EXPECT_EQ("later", service().get_all_dicom_nodes().back().node.uid);
    EXPECT_TRUE(queue.checked().empty());
    EXPECT_TRUE(scheduled_uids().empty());
}

TEST_F(ConfigurationServiceTest, UpdateResetsTheRowAndReschedules) {
    // Scheduled before the service is built, so the update has an existing entry to remove.
    scheduler.add_new_node_to_next_check(node("A", "aaaa"));
    service().update_dicom_node_status("aaaa", STATE_AVAILABLE);

    DicomNode changed = node("A2", "aaaa", false);
    service().update_dicom_node(changed);
    // The row equals a fresh RowContent of the new record, so the AVAILABLE status set above is
    // gone.
    EXPECT_EQ(RowContent(changed), service().get_all_dicom_nodes()[0]);
    EXPECT_EQ("A2", config.get_dicom_node("aaaa")->ae_title);
    EXPECT_TRUE(scheduled_uids().empty()) << "disabled: no longer checked";
}

TEST_F(ConfigurationServiceTest, UpdateOfAnUnknownUidIsStoredAndScheduledButNotListed) {
    // The listing only replaces existing rows, while the file and the scheduler take the record
    // anyway.
    service().update_dicom_node(node("GHOST", "ghost"));
    EXPECT_TRUE(config.get_dicom_node("ghost").has_value());
    EXPECT_EQ((std::vector<std::string>{"ghost"}), scheduled_uids());
    EXPECT_EQ(3u, service().get_all_dicom_nodes().size());
}

TEST_F(ConfigurationServiceTest, RemoveTakesTheNodeOutEverywhere) {
    scheduler.add_new_node_to_next_check(node("A", "aaaa"));
    // An unknown uid leaves rows and file unchanged and does not throw.
    service().remove_dicom_node("unknown");
    EXPECT_EQ(3u, service().get_all_dicom_nodes().size());
    EXPECT_EQ(3u, config.get_all_dicom_nodes().size());

    service().remove_dicom_node("aaaa");
    EXPECT_EQ((std::vector<std::string>{"bbbb", "off0"}), uids(service().get_all_dicom_nodes()));
    EXPECT_FALSE(config.get_dicom_node("aaaa"));
    EXPECT_TRUE(scheduled_uids().empty());
}

TEST_F(ConfigurationServiceTest, CheckAllIncludesDisabledNodesAndKeepsStatuses) {
    service().update_dicom_node_status("bbbb", STATE_UNAVAILABLE);
    // Queues every listed node in list order, the disabled one too, without resetting statuses.
    service().check_all_nodes_once();
    std::vector<std::string> checked;
    for (const auto& n : queue.checked()) checked.push_back(n.uid);
    EXPECT_EQ((std::vector<std::string>{"aaaa", "bbbb", "off0"}), checked);
    EXPECT_EQ(STATE_UNAVAILABLE, service().get_all_dicom_nodes()[1].status);
}

TEST_F(ConfigurationServiceTest, CheckOnceUsesTheReceivedRecordWithoutStoringIt) {
    service().update_dicom_node_status("bbbb", STATE_AVAILABLE);
    DicomNode probe = node("B-TRY", "bbbb");
    probe.port = 11112;
    // The probe is queued as given and replaces the row for its uid, but the file keeps the stored
    // record with title "B".
    service().check_dicom_node_once(probe);
    ASSERT_EQ(1u, queue.checked().size());
    EXPECT_EQ(probe, queue.checked()[0]);
    EXPECT_EQ(RowContent(probe), service().get_all_dicom_nodes()[1]);
    EXPECT_EQ("B", config.get_dicom_node("bbbb")->ae_title);
}

TEST_F(ConfigurationServiceTest, TestMailUsesTheGivenSettingsAndStoresTheOutcome) {
    EXPECT_EQ(std::nullopt, service().get_test_mail_error());
    const SmtpConnection settings(true, "mail.local", 25, "from@x", "", "", {"to@x"}, 0);
    // A failing send is stored as the test mail error; a later success clears it back to nullopt.
    mail_result = "Sending mail failed: Could not connect to server";
    service().send_test_email(settings);
    EXPECT_EQ(mail_result, service().get_test_mail_error());
    mail_result.reset();
    service().send_test_email(settings);
    EXPECT_EQ(std::nullopt, service().get_test_mail_error());

    ASSERT_EQ(2u, mails.size());
    EXPECT_EQ("NODEWARD: Test Email!", mails[0].subject);
    EXPECT_EQ("When you receive this email, your settings are working.\n"
              "Please check all configured email addresses to see if they have received this message! \n"
              "\nNODEWARD \n\n\xC2\xA9 Brenvald https://brenvald.example",
              mails[0].contents);
    EXPECT_EQ(settings, mails[0].settings);
    // The mail went out with the passed settings while the stored, disabled settings stayed as
    // they were.
    EXPECT_FALSE(config.get_smtp_connection().enabled) << "stored settings untouched";
}

TEST_F(ConfigurationServiceTest, ConcurrentReportsAddsAndRemovalsLoseNothing) {
    // Built before the reporter thread starts, so the lazy construction is not raced.
    service();
    std::atomic<bool> done = false;
    std::jthread reporter([&] {
        while (!done) {
            service().update_dicom_node_status("bbbb", STATE_AVAILABLE);
            service().update_dicom_node_status("bbbb", STATE_UNAVAILABLE);
        }
    });
    std::vector<std::string> added;
    for (int i = 0; i < 50; ++i) {
        DicomNode extra = node("X" + std::to_string(i), "x" + std::to_string(i), false);
        service().add_dicom_node(extra);
        added.push_back(extra.uid);
        // Even indices are removed again: 25 of the 50 added nodes remain, giving 3 + 25 rows.
        if (i % 2 == 0) service().remove_dicom_node(extra.uid);
    }
    // Guarantees at least one report happens while adds and removals have run, even if the
    // reporter thread was slow to start.
    service().update_dicom_node_status("bbbb", STATE_ONLY_PING_WORKS);
    done = true;
    reporter.join();
    const auto rows = service().get_all_dicom_nodes();
    EXPECT_EQ(3u + 25u, rows.size());
    // File and listing must agree after the interleaved adds and removals.
    EXPECT_EQ(rows.size(), config.get_all_dicom_nodes().size());
}

// Through a real control channel: only published operations are reachable, and the callback
// reaches the registering client.
TEST_F(ConfigurationServiceTest, PublishedOverTheControlChannel) {
    // The port actually in use is read back with server.port() below.
    channel::Server server(0);
    publish_configuration_service(server, service());
    std::jthread serving([&server] { server.serve_forever(); });

    auto client = channel::Client::connect("127.0.0.1", server.port());
    channel::ServiceProxy proxy(*client);
    std::mutex mutex;
    std::condition_variable called;
    int notifications = 0;
    // Notifications arrive on the client's own thread, so the count is guarded and the test waits
    // on the condition variable.
    client->set_notification_handler([&](const std::string& method, const channel::Json&) {
        std::scoped_lock lock(mutex);
        if (method == channel::ON_STATUS_CHANGED) ++notifications;
        called.notify_all();
    });
    proxy.register_on_status_changed_callback();
    EXPECT_EQ(3u, proxy.get_all_dicom_nodes().size());
    EXPECT_EQ("NODEWARD", proxy.get_calling_aet());

    auto worker = channel::Client::connect("127.0.0.1", server.port());
    // A second client reports, so the notification must reach the registering client, not the
    // reporter.
    channel::ServiceProxy(*worker).update_dicom_node_status("aaaa", STATE_AVAILABLE);
    {
        std::unique_lock lock(mutex);
        // Waits up to five seconds because the notification arrives asynchronously.
        EXPECT_TRUE(called.wait_for(lock, std::chrono::seconds(5), [&] { return notifications == 1; }));
    }
    EXPECT_EQ(STATE_AVAILABLE, proxy.get_all_dicom_nodes()[0].status);

    try {
        // reset_node_status is not published on the channel, so the server answers
        // METHOD_NOT_FOUND.
        client->call("reset_node_status", {{"node", channel::to_json(node("A", "aaaa"))}});
        FAIL() << "internal operation reachable";
    } catch (const channel::RemoteError& error) {
        EXPECT_EQ(channel::METHOD_NOT_FOUND, error.code);
    }
    try {
        // Row 7 lies outside the three rows; the service's failure comes back as OPERATION_FAILED.
        proxy.get_dicom_node(7);
        FAIL() << "row outside the list";
    } catch (const channel::RemoteError& error) {
        EXPECT_EQ(channel::OPERATION_FAILED, error.code);
    }
    EXPECT_EQ(std::nullopt, proxy.get_test_mail_error());

    // The configurator goes away: the next change empties the slot without failing the report.
    client.reset();
    // The first change finds the registered client gone and empties the slot; the report itself
    // must not fail.
    channel::ServiceProxy(*worker).update_dicom_node_status("aaaa", STATE_UNAVAILABLE);
    channel::ServiceProxy(*worker).update_dicom_node_status("aaaa", STATE_AVAILABLE);
    EXPECT_EQ(STATE_AVAILABLE, channel::ServiceProxy(*worker).get_all_dicom_nodes()[0].status);
    worker.reset();
    // The serving jthread is joined when it goes out of scope, so serve_forever has to return
    // after close.
    server.close();
}

}  // namespace
}  // namespace nodeward
