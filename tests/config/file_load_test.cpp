// Creating, loading, migrating and repairing the configuration file at construction.

#include "config/file.h"
#include "config_test_support.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>

namespace nodeward::testing {
namespace {

using Json = File::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// std::exit(-1) as the parent sees it.
constexpr int EXIT_MINUS_ONE = 255;

// A node object in the order the service writes it.
std::string node_text(const std::string& id, const std::string& ae_title, const std::string& extra = "") {
    // Builds the text by plain concatenation, so id and ae_title go in unescaped and must be plain
    // characters. The extra text lands between the comma after timeout and calling_aet, so it must
    // start with a space and end with a comma, as in R"( "site": "x",)"; node_text("n1", "A")
    // yields every key, with timeout 3.5, an empty calling_aet and enabled true.
    return R"({"id": ")" + id + R"(", "aeTitle": ")" + ae_title +
           R"(", "host": "localhost", "port": 104, "description": "", "interval": 5, "timeout": 3.5,)" +
           extra + R"( "calling_aet": "", "enabled": true})";
}

// The port goes in unquoted, so "25" becomes a JSON number, while the password goes inside quotes.
// The encryption member is always 0 here, and Version1TakesEncryptionFromThePort swaps that value
// in place.
std::string smtp_text(const std::string& port = "25", const std::string& password = "") {
    return R"({"enabled": false, "server": "mail", "port": )" + port +
           R"(, "email": "", "user": "", "password": ")" + password + R"(", "receiver": [], "encryption": 0})";
}

// version_member goes before AET and must carry its own trailing comma and space, as in
// R"("Version": 1, )"; an empty string gives a document with no Version member at all. nodes is
// placed inside the brackets unchanged, so several nodes need commas between them.
std::string document_text(const std::string& version_member, const std::string& nodes, const std::string& smtp) {
    return "{" + version_member + R"("AET": "NODEWARD", "Nodes": [)" + nodes + R"(], "SMTP": )" + smtp + "}";
}

using FileCreation = ConfigFolderTest;

// A missing file in a folder that exists is written once from the default and logs nothing, not
// even at debug level; the values read back then match that default.
TEST_F(FileCreation, MissingFileInExistingFolderWritesTheDefaultSilently) {
    File file(config_path());

    EXPECT_EQ(read_text(config_path()), golden("default.json"));
    EXPECT_EQ(file.write_count(), 1u);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(file.get_calling_aet(), "NODEWARD");
    EXPECT_TRUE(file.get_all_dicom_nodes().empty());
    EXPECT_EQ(file.get_smtp_connection(), SmtpConnection(false, "IP / Hostname", 25, "", "", "", {}, 0));
    // The static default and the golden file are checked to hold the same document, so the written
    // text and the in-memory default agree.
    EXPECT_EQ(File::create_default_config_content(), Json::parse(golden("default.json")));
}

// Here the folder itself is missing: it is created with both parents, a debug line about creating
// the file is logged, and no loaded line follows for a freshly written default.
TEST_F(FileCreation, MissingFolderIsCreatedWithItsParents) {
    const auto path = temp_ / "a" / "b" / "config.json";
    File file(path);

    EXPECT_EQ(read_text(path), golden("default.json"));
    EXPECT_THAT(log_text(), HasSubstr("DEBUG Creating configuration file"));
    EXPECT_THAT(log_text(), Not(HasSubstr("Configuration file loaded")));
}

TEST_F(FileCreation, FolderThatCannotBeCreatedEndsTheProcess) {
    // A plain file named blocker sits where a parent folder must go, so the folder cannot be
    // created.
    write_text(temp_ / "blocker", "a file where a folder should go");
    const auto folder = temp_ / "blocker" / "sub";

    // EXPECT_EXIT runs the construction in a child process; the check below reads the line the
    // child wrote through the log file opened in SetUp, matched exactly as the code words it.
    EXPECT_EXIT({ File file(folder / "config.json"); }, ::testing::ExitedWithCode(EXIT_MINUS_ONE), "");
    EXPECT_THAT(log_text(), HasSubstr("ERROR Unable to create log folder: " + folder.string()));
}

using FileMigration = ConfigFolderTest;

// The document has no Version member, so every migration step runs: node n1 carries calling_aet
// OLD and enabled false, n2 lacks both keys, and SMTP lacks encryption while its port is 587. A
// single write stores the result of all steps.
TEST_F(FileMigration, DocumentWithoutVersionPassesAllSteps) {
    const std::string nodes = R"({"id": "n1", "aeTitle": "A", "host": "h", "port": 104, "description": "",)"
                              R"( "interval": 5, "timeout": 3, "calling_aet": "OLD", "enabled": false},)"
                              R"({"id": "n2", "aeTitle": "B", "host": "h", "port": 104, "description": "",)"
                              R"( "interval": 5, "timeout": 3})";
    const std::string smtp = R"({"enabled": false, "server": "mail", "port": 587, "email": "", "user": "",)"
                             R"( "password": "", "receiver": []})";
    write_text(config_path(), document_text("", nodes, smtp));

    File file(config_path());

    EXPECT_EQ(file.write_count(), 1u);
    const Json document = file_document();
    EXPECT_EQ(document.at("Version"), 1.2);
    // Version was absent, so it was appended after the existing members and AET stays first.
    EXPECT_EQ(document.begin().key(), "AET");  // "Version" was missing, so it went to the end
    for (const Json& node : document.at("Nodes")) {
        // Every node ends with an empty calling_aet and enabled true, including n1, whose stored
        // values differed.
        EXPECT_EQ(node.at("calling_aet"), "");
        EXPECT_EQ(node.at("enabled"), true);
    }
    // The keys n2 lacked were appended, so id keeps its first place.
    EXPECT_EQ(document.at("Nodes")[1].items().begin().key(), "id");
    EXPECT_EQ(std::prev(document.at("SMTP").end()).key(), "encryption");
    const SmtpConnection smtp_read = file.get_smtp_connection();
    // The stored SMTP enabled was false yet reads true after migration; encryption comes out as 1
    // from port 587, and the empty password became a 100-character token that decrypts to an empty
    // string.
    EXPECT_TRUE(smtp_read.enabled);
    EXPECT_EQ(smtp_read.encryption, 1);
    EXPECT_EQ(smtp_read.password.size(), 100u);
    EXPECT_EQ(decrypt(smtp_read.password), std::optional<std::string>(""));
    EXPECT_THAT(log_text(), HasSubstr("DEBUG Configuration file migrated"));
    EXPECT_THAT(log_text(), HasSubstr("DEBUG Configuration file loaded"));
}

// Each case pairs a port with a stored encryption that disagrees with the expected result: 587
// gives 1, 465 gives 2, and 25 and 2525 give 0, so the stored value is overwritten from the port
// alone.
TEST_F(FileMigration, Version1TakesEncryptionFromThePort) {
    struct Case {
        const char* port;
        const char* stored_encryption;
        int encryption;
    };
    const Case cases[] = {{"587", "0", 1}, {"465", "1", 2}, {"25", "2", 0}, {"2525", "1", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        std::string smtp = smtp_text(c.port);
        // Fifteen is the length of "encryption": 0 counting quotes, colon and space, so only the
        // value is swapped.
        smtp.replace(smtp.find("\"encryption\": 0"), 15, std::string("\"encryption\": ") + c.stored_encryption);
        write_text(config_path(), document_text(R"("Version": 1, )", node_text("n1", "A"), smtp));

        File file(config_path());

        EXPECT_EQ(file.get_smtp_connection().encryption, c.encryption);
        EXPECT_EQ(file_document().at("Version"), 1.2);
        EXPECT_EQ(file_document().at("Nodes")[0].at("calling_aet"), "");
    }
}

// From version 1.1 only the password step runs: an empty password becomes a token for the empty
// string, while a non-empty token is kept byte for byte.
TEST_F(FileMigration, Version1_1TurnsOnlyAnEmptyPasswordIntoAToken) {
    write_text(config_path(), document_text(R"("Version": 1.1, )", "", smtp_text("25", "")));
    const std::string token = File(config_path()).get_smtp_connection().password;
    EXPECT_EQ(decrypt(token), std::optional<std::string>(""));

    const std::string kept = *encrypt("secret");
    write_text(config_path(), document_text(R"("Version": 1.1, )", "", smtp_text("587", kept)));
    File file(config_path());
    EXPECT_EQ(file.get_smtp_connection().password, kept);
    EXPECT_EQ(file.get_smtp_connection().encryption, 0);  // the port step did not run
    EXPECT_EQ(file_document().at("Version"), 1.2);
}

// Documents at 1.2 or above are loaded without any write and keep their text byte for byte; the
// newer one carries unknown members at the top level, in a node and in SMTP.
TEST_F(FileMigration, CurrentAndNewerVersionsAreNotWritten) {
    // Compact text proves that nothing rewrote the file.
    const std::string current = document_text(R"("Version": 1.2, )", node_text("n1", "A"), smtp_text());
    const std::string newer = R"({"Version": 1.3, "AET": "X", "Future": {"k": [1, 2]}, "Nodes": [)" +
                              node_text("n1", "A", R"( "snmp": "on",)") +
                              R"(], "SMTP": {"enabled": false, "server": "mail", "port": 25, "email": "",)"
                              R"( "user": "", "password": "", "receiver": [], "encryption": 0, "oauth": true}})";
    // The log is not emptied between the two documents, so the check for a migration line covers
    // both loads.
    for (const std::string& text : {current, newer}) {
        SCOPED_TRACE(text);
        write_text(config_path(), text);
        File file(config_path());
        EXPECT_EQ(file.write_count(), 0u);
        EXPECT_EQ(read_text(config_path()), text);
        EXPECT_THAT(log_text(), Not(HasSubstr("migrated")));
    }

    // A later write of the newer document keeps its version and every key it does not know.
    File file(config_path());
    // A write after loading the newer document changes only AET; the parsed result equals the
    // original with that one change, so Version 1.3, Future, snmp and oauth all survive.
    file.update_calling_aet("Y");
    Json expected = Json::parse(newer);
    expected["AET"] = "Y";
    EXPECT_EQ(file_document(), expected);
}

// 0.5 and 1.15 fall between migration steps: each start writes once and logs a migration, yet the
// parsed document stays equal to what was stored, so the same happens again on the second start.
TEST_F(FileMigration, VersionBetweenStepsIsRewrittenUnchangedAtEveryStart) {
    for (const char* version : {"0.5", "1.15"}) {
        SCOPED_TRACE(version);
        const std::string text =
            document_text(std::string(R"("Version": )") + version + ", ", node_text("n1", "A"), smtp_text("587"));
        write_text(config_path(), text);
        for (int start = 0; start < 2; ++start) {
            // The log is emptied and reopened before each start, so the migration line found
            // belongs to that start.
            write_text(log_path(), "");
            ASSERT_TRUE(logger::open_log_file(log_path()));
            File file(config_path());
            EXPECT_EQ(file.write_count(), 1u);
            EXPECT_EQ(file_document(), Json::parse(text));
            EXPECT_THAT(log_text(), HasSubstr("DEBUG Configuration file migrated"));
        }
    }
}

// Two nodes share the id dup; all three nodes, including the unique solo, are expected to get
// fresh 32-character ids in their original order, with six writes in all.
TEST_F(FileMigration, RepeatedIdsGiveEveryNodeANewIdInOrder) {
    write_text(config_path(),
               document_text(R"("Version": 1.2, )",
                             node_text("dup", "FIRST") + "," + node_text("solo", "SECOND", R"( "site": "x",)") +
                                 "," + node_text("dup", "THIRD"),
                             smtp_text()));

    File file(config_path());

    EXPECT_EQ(file.write_count(), 6u);
    const auto nodes = file.get_all_dicom_nodes();
    ASSERT_EQ(nodes.size(), 3u);
    std::set<std::string> ids;
    const char* titles[] = {"FIRST", "SECOND", "THIRD"};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].ae_title, titles[i]);
        EXPECT_EQ(nodes[i].uid.size(), 32u);
        ids.insert(nodes[i].uid);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.count("dup") || ids.count("solo"));
    const Json stored = file_document().at("Nodes");
    // The renewed node no longer carries its extra site key, while the first node keeps timeout
    // 3.5.
    EXPECT_FALSE(stored[1].contains("site"));
    EXPECT_EQ(stored[0].at("timeout"), 3.5);
    EXPECT_THAT(log_text(), HasSubstr("DEBUG Configuration file loaded"));
}

// One unusable document and the text its rejection must log.
struct BadDocument {
    const char* name;
    std::string text;
    std::string description;  // what the log line must contain after "Config file: "
};

// Each case names the problem by a path such as Nodes[2].port or SMTP.receiver[1], counted from
// zero; a fractional port and an empty id are refused too, and a document without Version is
// migrated before SMTP is found missing.
TEST_F(FileMigration, UnusableDocumentsEndTheProcessNamingTheProblem) {
    const std::string smtp = smtp_text();
    const BadDocument cases[] = {
        {"empty file", "", "parse error at line 1, column 1"},
        {"not JSON", "{\"Version\": 1.2,", "parse error"},
        {"invalid UTF-8", "{\"AET\": \"\xff\"}", "parse error"},
        {"top level array", "[]", "expected a JSON object at the top level"},
        {"version text", document_text(R"("Version": "1.2", )", "", smtp), "Version: expected a number"},
        {"no AET", R"({"Version": 1.2, "Nodes": [], "SMTP": )" + smtp + "}", "AET: missing"},
        {"AET number", R"({"Version": 1.2, "AET": 7, "Nodes": [], "SMTP": )" + smtp + "}", "AET: expected a string"},
        {"Nodes object", R"({"Version": 1.2, "AET": "X", "Nodes": {}, "SMTP": )" + smtp + "}",
         "Nodes: expected an array"},
        {"node not an object", document_text(R"("Version": 1.2, )", "3", smtp), "Nodes[0]: expected an object"},
        {"port text",
         document_text(R"("Version": 1.2, )",
                       node_text("a", "A") + "," + node_text("b", "B") + "," +
                           R"({"id": "c", "aeTitle": "C", "host": "h", "port": "104", "description": "",)"
                           R"( "interval": 5, "timeout": 3, "calling_aet": "", "enabled": true})",
                       smtp),
         "Nodes[2].port: expected a number"},
        {"port fraction",
         document_text(R"("Version": 1.2, )",
                       R"({"id": "c", "aeTitle": "C", "host": "h", "port": 104.5, "description": "",)"
                       R"( "interval": 5, "timeout": 3, "calling_aet": "", "enabled": true})",
                       smtp),
         "Nodes[0].port: expected a whole number"},
        {"empty id", document_text(R"("Version": 1.2, )", node_text("", "A"), smtp),
         "Nodes[0].id: expected a non-empty string"},
        {"missing id", document_text(R"("Version": 1.2, )", R"({"aeTitle": "A"})", smtp), "Nodes[0].id: missing"},
        {"enabled text",
         document_text(R"("Version": 1.2, )",
                       R"({"id": "c", "aeTitle": "C", "host": "h", "port": 104, "description": "",)"
                       R"( "interval": 5, "timeout": 3, "calling_aet": "", "enabled": "yes"})",
                       smtp),
         "Nodes[0].enabled: expected true or false"},
        {"no SMTP after migration", R"({"AET": "X", "Nodes": []})", "SMTP: missing"},
        {"SMTP key missing",
         document_text(R"("Version": 1.2, )", "",
                       R"({"enabled": false, "server": "", "port": 25, "email": "", "user": "", "password": "",)"
                       R"( "receiver": []})"),
         "SMTP.encryption: missing"},
        {"receiver element",
         document_text(R"("Version": 1.2, )", "",
                       R"({"enabled": false, "server": "", "port": 25, "email": "", "user": "", "password": "",)"
                       R"( "receiver": ["a@example.invalid", 5], "encryption": 0})"),
         "SMTP.receiver[1]: expected a string"},
    };
    for (const BadDocument& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config_path(), c.text);
        // The log is emptied and reopened for each case, so the expected line must come from that
        // case's child.
        write_text(log_path(), "");
        ASSERT_TRUE(logger::open_log_file(log_path()));

        // Even when migration had already changed the document in memory, as in the no SMTP case,
        // nothing is written before the process exits.
        EXPECT_EXIT({ File file(config_path()); }, ::testing::ExitedWithCode(EXIT_MINUS_ONE), "");

        EXPECT_THAT(log_text(), HasSubstr("ERROR Config file: " + c.description));
        EXPECT_EQ(read_text(config_path()), c.text);  // left untouched
    }
}

}  // namespace
}  // namespace nodeward::testing
