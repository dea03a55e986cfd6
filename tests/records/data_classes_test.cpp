/*
 * Tests the record types: the fixed status numbers, DicomNode construction, uid handling, equality
 * and text form, SmtpConnection field order, comparison and text form, and RowContent's initial
 * status. archive builds one fixed node whose only varying part is the optional uid.
 */
#include "config/data_classes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

// Without a uid the node generates one, so two calls give unequal nodes.
DicomNode archive(std::optional<std::string> uid = std::nullopt) {
    return DicomNode("ARCHIVE", "127.0.0.1", 104, "main archive", 5, 10, "", true, std::move(uid));
}

TEST(NodeStatusTest, NumbersArePartOfTheInterface) {
    EXPECT_EQ(0, STATE_AVAILABLE);
    EXPECT_EQ(1, STATE_ONLY_PING_WORKS);
    EXPECT_EQ(2, STATE_UNAVAILABLE);
    EXPECT_EQ(3, STATE_UNKNOWN);
}

TEST(DicomNodeTest, ConstructorDefaults) {
    // The six-argument form leaves the calling title empty, enables the node and generates a
    // 32-character uid.
    const DicomNode node("PACS", "pacs.example", 11112, "", 1.5, 3);
    EXPECT_EQ("", node.calling_aet);
    EXPECT_TRUE(node.enabled);
    EXPECT_EQ(32u, node.uid.size());
    EXPECT_EQ(1.5, node.interval);
}

TEST(DicomNodeTest, UidIsKeptOrGenerated) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        bool kept;
    };
    // Only a missing or empty uid leads to generation; any non-empty value is kept as given, even
    // one that is not hex.
    const std::vector<Case> cases = {
        {"no uid", std::nullopt, false},
        {"empty uid", std::string(), false},
        {"stored uid", std::string("0123456789abcdef0123456789abcdef"), true},
        {"odd uid kept unchecked", std::string("not-a-uid NOT HEX"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DicomNode node = archive(c.given);
        if (c.kept) {
            EXPECT_EQ(*c.given, node.uid);
        } else {
            EXPECT_TRUE(std::regex_match(node.uid, std::regex("[0-9a-f]{32}"))) << node.uid;
        }
    }
}

TEST(DicomNodeTest, GeneratedUidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uid = new_uid();
        // Thirty-two lower-case hex digits, with the version digit 4 at position 13 and 8, 9, a or
        // b at position 17: the layout of a random UUID without dashes.
        ASSERT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << uid;
        seen.insert(uid);
    }
    EXPECT_EQ(1000u, seen.size());
}

TEST(DicomNodeTest, UidsFromManyThreadsDoNotCollide) {
    std::vector<std::vector<std::string>> per_thread(4);
    {
        std::vector<std::jthread> threads;
        for (auto& list : per_thread) {
            threads.emplace_back([&list] {
                for (int i = 0; i < 2000; ++i) list.push_back(new_uid());
            });
        }
    }
    std::set<std::string> all;
    for (const auto& list : per_thread) all.insert(list.begin(), list.end());
    // 4 threads × 2000 = 8000 uids, all of which must differ.
    EXPECT_EQ(8000u, all.size());
}

TEST(DicomNodeTest, EqualityCoversEveryFieldIncludingUid) {
    const DicomNode base = archive("u1");
    EXPECT_EQ(base, archive("u1"));
    EXPECT_NE(archive(), archive()) << "same fields, fresh uids";

    // Each change alters one of the nine fields, and every one of them must make the copy unequal
    // to base.
    const std::vector<std::function<void(DicomNode&)>> changes = {
        [](DicomNode& n) { n.ae_title = "OTHER"; },   [](DicomNode& n) { n.host = "h"; },
        [](DicomNode& n) { n.port = 105; },            [](DicomNode& n) { n.description = "d"; },
        [](DicomNode& n) { n.interval = 5.5; },        [](DicomNode& n) { n.timeout = 11; },
        [](DicomNode& n) { n.calling_aet = "ME"; },    [](DicomNode& n) { n.enabled = false; },
        [](DicomNode& n) { n.uid = "u2"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        DicomNode changed = base;
        changes[i](changed);
        EXPECT_NE(base, changed);
    }
}

TEST(DicomNodeTest, RegenerateUidChangesOnlyTheUid) {
    DicomNode node = archive();
    const DicomNode before = node;
    node.regenerate_uid();
    EXPECT_NE(before, node);
    EXPECT_NE(before.uid, node.uid);
    // Restoring the old uid makes the node equal again, which shows nothing else changed.
    node.uid = before.uid;
    EXPECT_EQ(before, node);
}

TEST(DicomNodeTest, TextFormListsFieldsInOrder) {
    const DicomNode node("CT1", "ct.local", 4242, "CT room", 0.5, 3, "ME", false, "abc");
    // Strings are single-quoted, booleans are written as true or false, and the interval is
    // printed as 0.5.
    EXPECT_EQ("{ae_title: 'CT1', host: 'ct.local', port: 4242, description: 'CT room', interval: 0.5, "
              "timeout: 3, calling_aet: 'ME', enabled: false, uid: 'abc'}",
              node.to_string());
}

TEST(SmtpConnectionTest, ConstructorFillsFieldsByPosition) {
    // Positional order: enabled, server, port, email, user, password, receivers, encryption.
    const SmtpConnection smtp(true, "mail.local", 587, "from@x", "bob", "token", {"a@x", "b@x"}, 1);
    EXPECT_TRUE(smtp.enabled);
    EXPECT_EQ("mail.local", smtp.server);
    EXPECT_EQ(587, smtp.port);
    EXPECT_EQ("from@x", smtp.email);
    EXPECT_EQ("bob", smtp.user);
    EXPECT_EQ("token", smtp.password);
    EXPECT_EQ((std::vector<std::string>{"a@x", "b@x"}), smtp.receiver);
    EXPECT_EQ(1, smtp.encryption);
}

TEST(SmtpConnectionTest, ReceiversCompareInOrder) {
    const SmtpConnection ab(true, "s", 25, "f", "", "", {"a", "b"}, 0);
    const SmtpConnection ba(true, "s", 25, "f", "", "", {"b", "a"}, 0);
    EXPECT_EQ(ab, SmtpConnection(true, "s", 25, "f", "", "", {"a", "b"}, 0));
    // Receiver lists compare as ordered sequences, so the same addresses in another order are
    // unequal.
    EXPECT_NE(ab, ba);
}

TEST(SmtpConnectionTest, TextFormHidesThePasswordToken) {
    const SmtpConnection smtp(true, "s", 25, "f@x", "u", "gAAAAsecret", {"a@x"}, 2);
    const std::string text = smtp.to_string();
    // The password is written as three asterisks, whatever its value.
    EXPECT_EQ(std::string::npos, text.find("gAAAAsecret"));
    EXPECT_EQ("{enabled: true, server: 's', port: 25, email: 'f@x', user: 'u', password: '***', "
              "receiver: ['a@x'], encryption: 2}",
              text);
}

TEST(RowContentTest, StatusDefaultsToUnknown) {
    const RowContent row(archive());
    EXPECT_EQ(STATE_UNKNOWN, row.status);
}

}  // namespace
}  // namespace nodeward
