// The notifier's cache and failure rules, with its links to the channel and the mail sender
// replaced by recorders, so every call can be counted and every failure placed exactly.

#include "service/notifier.h"

#include "service/mail_texts.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nodeward {
namespace {

// Holds each send_mail call as recorded, including calls made to fail.
struct SentMail {
    std::string subject;
    std::string body;
    bool priority;
};

// Builds Notifier::Links whose callbacks record into this object. Tests flip the fail_ flags
// between calls to fail one link at a chosen point.
class RecordingLinks {
public:
    Notifier::Links links() {
        Notifier::Links result;
        // On failure nothing is recorded, so `updates` lists only accepted reports.
        result.update_status = [this](const std::string& node_id, NodeStatus status) {
            std::scoped_lock hold(mutex_);
            if (fail_update) {
                throw std::runtime_error("channel down");
            }
            updates.emplace_back(node_id, status);
        };
        // The count rises before the failure check, so failed fetches are counted too.
        result.fetch_smtp_settings = [this] {
            std::scoped_lock hold(mutex_);
            ++fetches;
            if (fail_fetch) {
                throw std::runtime_error("settings unreachable");
            }
            return settings;
        };
        // The mail is recorded before the failure check. A failed send shows up in `mails` and is
        // reported as a returned message, not a throw; nullopt means sent.
        result.send_mail = [this](const std::string& subject, const std::string& contents,
                                  const SmtpConnection&, bool priority) -> std::optional<std::string> {
            std::scoped_lock hold(mutex_);
            mails.push_back({subject, contents, priority});
            if (fail_send) {
                return "Sending mail failed: Could not connect to server";
            }
            return std::nullopt;
        };
        return result;
    }

    std::mutex mutex_;  // guards the recorders while workers run
    bool fail_update = false;
    bool fail_fetch = false;
    bool fail_send = false;
    // The first field is `enabled`, which a test switches off. One recipient is listed.
    SmtpConnection settings{true, "mail.example.invalid", 25, "nodeward@example.invalid", "", "",
                            {"admin@example.invalid"}, 0};
    std::vector<std::pair<std::string, NodeStatus>> updates;
    int fetches = 0;
    std::vector<SentMail> mails;
};

// Each call yields a node with its own uid; the twin test relies on this.
DicomNode make_node(const std::string& ae = "ARCHIVE") {
    return DicomNode(ae, "pacs.example.invalid", 104, "Main archive", 1, 5);
}

// Linear search by uid. STATE_UNKNOWN means the notifier has no entry for the node.
NodeStatus cached(const Notifier& notifier, const DicomNode& node) {
    for (const auto& entry : notifier.old_statuses()) {
        if (entry.node.uid == node.uid) {
            return entry.old_status;
        }
    }
    return STATE_UNKNOWN;
}

class NotifierRules : public ::testing::Test {
protected:
    RecordingLinks world;
    // Members initialise in declaration order, so `world` exists before its links are handed to
    // the notifier.
    Notifier notifier{world.links()};
    DicomNode node = make_node();
};

TEST_F(NotifierRules, FirstSightingAvailableFetchesNothingAndMailsNothing) {
    notifier.notify_others(node, STATE_AVAILABLE);
    EXPECT_EQ(world.updates, (std::vector<std::pair<std::string, NodeStatus>>{{node.uid, STATE_AVAILABLE}}));
    EXPECT_EQ(world.fetches, 0);
    EXPECT_TRUE(world.mails.empty());
    EXPECT_EQ(cached(notifier, node), STATE_AVAILABLE);
}

// Trace: U (first sighting, mail 1), U, U (unchanged), A (mail 2), U (mail 3), U. Three fetches
// match three mails.
TEST_F(NotifierRules, EveryReportReachesTheConfiguratorButOnlyChangesAreMailed) {
    const NodeStatus reports[] = {STATE_UNAVAILABLE, STATE_UNAVAILABLE, STATE_UNAVAILABLE,
                                  STATE_AVAILABLE,   STATE_UNAVAILABLE, STATE_UNAVAILABLE};
    for (const NodeStatus status : reports) {
        notifier.notify_others(node, status);
    }
    EXPECT_EQ(world.updates.size(), 6u);
    EXPECT_EQ(world.fetches, 3) << "settings are fetched only when a mail may go out";
    ASSERT_EQ(world.mails.size(), 3u);
    EXPECT_EQ(world.mails[0].subject, "NODEWARD: ARCHIVE is not available!");
    EXPECT_EQ(world.mails[1].subject, "NODEWARD: ARCHIVE is available again!");
    EXPECT_EQ(world.mails[2].subject, "NODEWARD: ARCHIVE is not available anymore!");
}

// Entries are matched by uid. A changed host and title with the same uid bring no mail. A twin
// with a new uid gets its own entry, and the first entry keeps its old host.
TEST_F(NotifierRules, EntriesFollowTheUidNotTheOtherFields) {
    notifier.notify_others(node, STATE_UNAVAILABLE);
    DicomNode moved = node;
    moved.host = "elsewhere.invalid";
    moved.ae_title = "RENAMED";
    notifier.notify_others(moved, STATE_UNAVAILABLE);
    EXPECT_EQ(world.mails.size(), 1u) << "same uid, same status: no new mail after a modification";

    const DicomNode twin = make_node("ARCHIVE");  // same title, different uid
    notifier.notify_others(twin, STATE_UNAVAILABLE);
    EXPECT_EQ(world.mails.size(), 2u);
    EXPECT_EQ(notifier.old_statuses().size(), 2u);
    EXPECT_EQ(notifier.old_statuses()[0].node.host, node.host) << "the first record is kept";
}

// The settings are fetched, but disabled mail sends nothing. The new status is still cached, so
// turning mail on later sends nothing for it.
TEST_F(NotifierRules, MailSwitchedOffStillRecordsTheChange) {
    world.settings.enabled = false;
    notifier.notify_others(node, STATE_UNAVAILABLE);
    EXPECT_EQ(world.fetches, 1);
    EXPECT_TRUE(world.mails.empty());
    EXPECT_EQ(cached(notifier, node), STATE_UNAVAILABLE);

    world.settings.enabled = true;
    notifier.notify_others(node, STATE_UNAVAILABLE);
    EXPECT_TRUE(world.mails.empty()) << "switching mail on sends nothing for recorded changes";
}

// An update failure throws before the fetch and before the cache changes. A new node gets no
// entry, and the next good report compares with AVAILABLE.
TEST_F(NotifierRules, ConfiguratorFailureSkipsTheMailPathAndLeavesTheCache) {
    notifier.notify_others(node, STATE_AVAILABLE);
    world.fail_update = true;
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), std::runtime_error);
    EXPECT_EQ(world.fetches, 0);
    EXPECT_EQ(cached(notifier, node), STATE_AVAILABLE);

    const DicomNode fresh = make_node("FRESH");
    EXPECT_THROW(notifier.notify_others(fresh, STATE_UNAVAILABLE), std::runtime_error);
    EXPECT_EQ(notifier.old_statuses().size(), 1u) << "no entry for a node whose report failed";

    world.fail_update = false;
    notifier.notify_others(node, STATE_UNAVAILABLE);
    ASSERT_EQ(world.mails.size(), 1u) << "the next check compares with the status seen before";
    EXPECT_EQ(world.mails[0].subject, "NODEWARD: ARCHIVE is not available anymore!");
}

// For a known node the cache is updated only after a successful fetch. The old status survives, so
// the next report mails the change.
TEST_F(NotifierRules, FailedSettingsFetchAtAKnownNodeIsRetriedByTheNextCheck) {
    notifier.notify_others(node, STATE_AVAILABLE);
    world.fail_fetch = true;
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), std::runtime_error);
    EXPECT_EQ(cached(notifier, node), STATE_AVAILABLE) << "the old status stays, so the mail is tried again";

    world.fail_fetch = false;
    notifier.notify_others(node, STATE_UNAVAILABLE);
    ASSERT_EQ(world.mails.size(), 1u);
    EXPECT_EQ(world.mails[0].subject, "NODEWARD: ARCHIVE is not available anymore!");
}

// A new node's entry is written before the fetch. After a failed fetch the status is already
// recorded, and the same report later brings no mail.
TEST_F(NotifierRules, FailedSettingsFetchAtAFirstSightingIsNotRetried) {
    world.fail_fetch = true;
    EXPECT_THROW(notifier.notify_others(node, STATE_UNAVAILABLE), std::runtime_error);
    EXPECT_EQ(cached(notifier, node), STATE_UNAVAILABLE) << "the entry was appended before the fetch";

    world.fail_fetch = false;
    notifier.notify_others(node, STATE_UNAVAILABLE);
    EXPECT_TRUE(world.mails.empty());
}

// A failed send is returned, not thrown, so the cache still moves on. The repeated report finds no
// change.
TEST_F(NotifierRules, FailedSendingStillRecordsTheChange) {
    world.fail_send = true;
    notifier.notify_others(node, STATE_ONLY_PING_WORKS);
    notifier.notify_others(node, STATE_ONLY_PING_WORKS);
    EXPECT_EQ(world.mails.size(), 1u) << "a change is mailed once, even when sending failed";
    EXPECT_EQ(cached(notifier, node), STATE_ONLY_PING_WORKS);
}

// STATE_UNKNOWN is rejected before the cache is touched.
TEST_F(NotifierRules, UnknownIsNoCheckOutcomeAndNeverEntersTheCache) {
    EXPECT_THROW(notifier.notify_via_email(node, STATE_UNKNOWN), std::invalid_argument);
    EXPECT_TRUE(notifier.old_statuses().empty());
}

// An empty description still yields a "Description: " line. The constant is checked against the
// bytes the body must end with.
TEST(NotifierMailText, BodyHasFourLinesEndingInTheSignature) {
    DicomNode node("CT1", "10.1.2.3", 11112, "", 1, 5);
    const StatusMail mail = Notifier::build_email_based_on_stauses(STATE_AVAILABLE, STATE_UNAVAILABLE, node);
    EXPECT_EQ(mail.body,
              "CT1 at 10.1.2.3:11112 is not available anymore.\n"
              "Description: \n"
              "\n"
              "\xC2\xA9 Brenvald https://brenvald.example");
    EXPECT_EQ(std::string(MAIL_SIGNATURE), "\u00A9 Brenvald https://brenvald.example");
}

// The first pair has no change, and the other two involve STATE_UNKNOWN as one end. None of them
// has a text, so each throws invalid_argument.
TEST(NotifierMailText, PairsOutsideTheTableHaveNoText) {
    const DicomNode node = make_node();
    for (const auto& [from, to] : {std::pair{STATE_AVAILABLE, STATE_AVAILABLE},
                                   std::pair{STATE_UNKNOWN, STATE_AVAILABLE},
                                   std::pair{STATE_AVAILABLE, STATE_UNKNOWN}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        EXPECT_THROW(Notifier::build_email_based_on_stauses(from, to, node), std::invalid_argument);
    }
}

}  // namespace
}  // namespace nodeward
