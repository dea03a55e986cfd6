// The operations of the configuration file after it has been loaded.

#include "config/file.h"
#include "config_test_support.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

namespace nodeward::testing {
namespace {

using Json = File::Json;
using ::testing::HasSubstr;

// Both ids are 32 hex characters, the same length the tests expect of ids the file generates.
const std::string UID_A = "0123456789abcdef0123456789abcdef";
const std::string UID_B = "fedcba9876543210fedcba9876543210";

// Keys come out in stored order because the document type keeps insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class FileOperations : public ConfigFolderTest {
protected:
    // A stored node with its keys in an unusual order, an extra key and fractional numbers as
    // they came from some other writer; an SMTP object with a key of a newer version.
    void write_seed() {
        // The raw string is closed and reopened to splice in the two ids. Node A starts with host,
        // has an extra site key and stores interval 5.0 and timeout 3; node B has timeout 2.5;
        // SMTP has an extra proxy key. With this file present, construction writes nothing.
        write_text(config_path(), R"({
    "Version": 1.2,
    "AET": "NODEWARD",
    "Nodes": [
        {"host": "h1", "id": ")" + UID_A + R"(", "site": "north", "aeTitle": "A", "port": 104,
         "description": "", "interval": 5.0, "timeout": 3, "calling_aet": "", "enabled": true},
        {"id": ")" + UID_B + R"(", "aeTitle": "B", "host": "h2", "port": 105, "description": "",
         "interval": 1, "timeout": 2.5, "calling_aet": "X", "enabled": false}
    ],
    "SMTP": {"enabled": false, "server": "mail", "proxy": "none", "port": 25, "email": "", "user": "",
             "password": "", "receiver": [], "encryption": 0}
})");
    }
};

// The file is missing, so construction writes the default; the AET change, two adds and the SMTP
// change bring the count to five. The descriptions hold UTF-8 letters, quotes, a slash, a tab, an
// emoji, DEL, line breaks and control bytes, all checked against the golden text.
TEST_F(FileOperations, WritesTheExactLayout) {
    File file(config_path());
    file.update_calling_aet("MONITOR");
    DicomNode first("PACS", "pacs.example.invalid", 104, "Caf\xc3\xa9 \"Ost\"/1\t\xf0\x9f\x98\x80\x7f", 2.5, 5, "",
                    true, UID_A);
    file.add_dicom_node(first);
    DicomNode second("CT_1", "192.0.2.7", 11112, "line1\nline2\r\b\f\x01\\", 1, 0.5, "ME", false, UID_B);
    file.add_dicom_node(second);
    file.update_smtp_connection(SmtpConnection(true, "mail.example.invalid", 587, "nodeward@example.invalid", "user",
                                               "", {"a@example.invalid", "b@example.invalid"}, 1));

    EXPECT_EQ(read_text(config_path()), golden("nodes.json"));
    EXPECT_EQ(file.write_count(), 5u);

    // Read back by a fresh object: every text survives the escapes unchanged.
    File reloaded(config_path());
    // A fresh load returns both nodes equal to the originals, so every escape reads back to the
    // same bytes.
    EXPECT_EQ(reloaded.get_all_dicom_nodes(), (std::vector<DicomNode>{first, second}));
    EXPECT_EQ(reloaded.get_calling_aet(), "MONITOR");
}

TEST_F(FileOperations, LookupsAndFreshRecords) {
    write_seed();
    File file(config_path());

    // Positions count from zero in stored order; an unknown id gives neither a position nor a
    // node.
    EXPECT_EQ(file.get_node_position(UID_B), std::optional<std::size_t>(1));
    EXPECT_EQ(file.get_node_position("unknown"), std::nullopt);
    EXPECT_EQ(file.get_dicom_node("unknown"), std::nullopt);
    ASSERT_TRUE(file.get_dicom_node(UID_A));
    EXPECT_EQ(*file.get_dicom_node(UID_A), DicomNode("A", "h1", 104, "", 5, 3, "", true, UID_A));

    // Results are copies: changing the returned vector or receiver list leaves the stored values
    // as they were.
    auto nodes = file.get_all_dicom_nodes();
    nodes[0].ae_title = "CHANGED";
    auto smtp = file.get_smtp_connection();
    smtp.receiver.push_back("x@example.invalid");
    EXPECT_EQ(file.get_all_dicom_nodes()[0].ae_title, "A");
    EXPECT_TRUE(file.get_smtp_connection().receiver.empty());
}

// Updating node A changes every value but keeps its id, the extra site key and the key order of
// the seed, with one write.
TEST_F(FileOperations, UpdateKeepsIdExtraKeysAndKeyOrder) {
    write_seed();
    File file(config_path());
    const auto order_before = keys_of(file_document().at("Nodes")[0]);

    file.update_dicom_node(DicomNode("A2", "h9", 11112, "d", 2.5, 7, "ME", false, UID_A));

    const Json node = file_document().at("Nodes")[0];
    EXPECT_EQ(keys_of(node), order_before);
    EXPECT_EQ(node.at("site"), "north");
    EXPECT_EQ(node.at("id"), UID_A);
    EXPECT_EQ(file.get_dicom_node(UID_A), DicomNode("A2", "h9", 11112, "d", 2.5, 7, "ME", false, UID_A));
    EXPECT_THAT(read_text(config_path()), HasSubstr("\"interval\": 2.5,"));
    EXPECT_THAT(read_text(config_path()), HasSubstr("\"timeout\": 7,"));
    EXPECT_EQ(file.write_count(), 1u);
}

// A write that touches no node leaves 5.0 and 2.5 in their stored form; writing node A again, even
// with the same values, stores its interval 5 as an integer.
TEST_F(FileOperations, NumbersKeepTheirFormUnlessTheRecordChangesThem) {
    write_seed();
    File file(config_path());
    file.update_calling_aet("OTHER");  // a write that touches no node
    const std::string text = read_text(config_path());
    EXPECT_THAT(text, HasSubstr("\"interval\": 5.0,"));
    EXPECT_THAT(text, HasSubstr("\"timeout\": 2.5,"));

    // A record's whole minutes go in as an integer.
    file.update_dicom_node(*file.get_dicom_node(UID_A));
    EXPECT_THAT(read_text(config_path()), HasSubstr("\"interval\": 5,"));
}

// An update for an id not in the file appends the node and costs two writes instead of one.
TEST_F(FileOperations, UpdateOfAnUnknownNodeAppendsItWithTwoWrites) {
    write_seed();
    File file(config_path());
    const DicomNode fresh("NEW", "h3", 104, "", 1, 1, "", true, "11112222333344445555666677778888");

    file.update_dicom_node(fresh);

    EXPECT_EQ(file.write_count(), 2u);
    const auto nodes = file.get_all_dicom_nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.back(), fresh);
}

// add_dicom_node takes the node by reference and gives it a new 32-character id when its id is
// taken or empty; new nodes get the standard key order and one write each.
TEST_F(FileOperations, AddRenewsATakenOrEmptyUidForTheCaller) {
    write_seed();
    File file(config_path());

    DicomNode clash("C", "h", 104, "", 1, 1, "", true, UID_A);
    file.add_dicom_node(clash);
    EXPECT_NE(clash.uid, UID_A);
    EXPECT_EQ(clash.uid.size(), 32u);

    DicomNode blank("D", "h", 104, "", 1, 1);
    blank.uid.clear();
    file.add_dicom_node(blank);
    EXPECT_EQ(blank.uid.size(), 32u);

    const auto nodes = file.get_all_dicom_nodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[2], clash);
    EXPECT_EQ(nodes[3], blank);
    EXPECT_EQ(keys_of(file_document().at("Nodes")[2]),
              (std::vector<std::string>{"id", "aeTitle", "host", "port", "description", "interval", "timeout",
                                        "calling_aet", "enabled"}));
    EXPECT_EQ(file.write_count(), 2u);
}

// Removing an unknown id still writes, yet the text is unchanged because the layout was normalised
// first; removing UID_A then leaves only node B.
TEST_F(FileOperations, RemoveWritesEvenWhenNothingMatches) {
    write_seed();
    File file(config_path());
    file.update_calling_aet("NODEWARD");  // normalise the layout first
    const std::string before = read_text(config_path());

    file.remove_dicom_node("unknown");
    EXPECT_EQ(file.write_count(), 2u);
    EXPECT_EQ(read_text(config_path()), before);

    file.remove_dicom_node(UID_A);
    const auto nodes = file.get_all_dicom_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].uid, UID_B);
}

// The SMTP update replaces the stored keys, keeps the receivers in the given order and leaves the
// extra proxy key at its place, through later writes too.
TEST_F(FileOperations, SmtpUpdateSetsOnlyStoredKeysAndKeepsOthers) {
    write_seed();
    File file(config_path());
    const SmtpConnection wanted(true, "smtp.example.invalid", 465, "from@example.invalid", "u", *encrypt("pw"),
                                {"b@example.invalid", "a@example.invalid"}, 2);

    file.update_smtp_connection(wanted);

    EXPECT_EQ(file.get_smtp_connection(), wanted);
    const Json smtp = file_document().at("SMTP");
    EXPECT_EQ(keys_of(smtp), (std::vector<std::string>{"enabled", "server", "proxy", "port", "email", "user",
                                                       "password", "receiver", "encryption"}));
    EXPECT_EQ(smtp.at("proxy"), "none");
    file.update_calling_aet("X");
    EXPECT_EQ(file_document().at("SMTP").at("proxy"), "none");
}

// Invalid UTF-8, NaN and infinity are refused with invalid_argument before anything is stored or
// written, so the seed values and a zero write count remain.
TEST_F(FileOperations, RefusesValuesTheFileCannotHoldWithoutChangingAnything) {
    write_seed();
    File file(config_path());
    DicomNode bad_text("A", "h", 104, "\xff\xfe", 1, 1);
    DicomNode bad_number("A", "h", 104, "", std::numeric_limits<double>::quiet_NaN(), 1);
    DicomNode infinite("A", "h", 104, "", 1, std::numeric_limits<double>::infinity(), "", true, UID_A);

    EXPECT_THROW(file.add_dicom_node(bad_text), std::invalid_argument);
    EXPECT_THROW(file.add_dicom_node(bad_number), std::invalid_argument);
    EXPECT_THROW(file.update_dicom_node(infinite), std::invalid_argument);
    EXPECT_THROW(file.update_calling_aet("\xc3"), std::invalid_argument);
    EXPECT_THROW(file.update_smtp_connection(SmtpConnection(true, "s", 25, "", "", "", {"\x80"}, 0)),
                 std::invalid_argument);

    EXPECT_EQ(file.write_count(), 0u);
    EXPECT_EQ(file.get_all_dicom_nodes().size(), 2u);
    EXPECT_EQ(file.get_all_dicom_nodes()[0].timeout, 3);
    EXPECT_EQ(file.get_calling_aet(), "NODEWARD");
}

// The folder is removed after construction, so the next write fails with a system_error naming the
// path; the new AET stays in memory and the count stays at the creation write. Once the folder
// exists again, a later write, here a remove that matches nothing, stores the kept AET.
TEST_F(FileOperations, FailedWriteReachesTheCallerAndTheChangeIsKept) {
    const auto folder = temp_ / "data";
    File file(folder / "config.json");
    std::filesystem::remove_all(folder);

    try {
        file.update_calling_aet("LATER");
        FAIL() << "the write should have failed";
    } catch (const std::system_error& error) {
        EXPECT_THAT(error.what(), HasSubstr((folder / "config.json").string()));
    }
    EXPECT_EQ(file.get_calling_aet(), "LATER");
    EXPECT_EQ(file.write_count(), 1u);

    std::filesystem::create_directories(folder);
    file.remove_dicom_node("none");
    EXPECT_EQ(File(folder / "config.json").get_calling_aet(), "LATER");
}

// Four threads add 25 nodes each, and the jthreads join when the inner block ends. All 100 nodes
// must be kept, match a fresh load, and count one write each after the creation write.
TEST_F(FileOperations, ConcurrentChangesAreAllKept) {
    File file(config_path());
    constexpr int THREADS = 4;
    constexpr int NODES_EACH = 25;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&file, t] {
                for (int i = 0; i < NODES_EACH; ++i) {
                    DicomNode node("T" + std::to_string(t), "h", 104 + i, "", 1, 1);
                    file.add_dicom_node(node);
                    file.get_smtp_connection();
                }
            });
        }
    }
    const auto nodes = file.get_all_dicom_nodes();
    EXPECT_EQ(nodes.size(), static_cast<std::size_t>(THREADS * NODES_EACH));
    EXPECT_EQ(File(config_path()).get_all_dicom_nodes(), nodes);
    EXPECT_EQ(file.write_count(), static_cast<std::size_t>(1 + THREADS * NODES_EACH));
}

}  // namespace
}  // namespace nodeward::testing
