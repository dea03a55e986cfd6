/*
 * Tests the logger's file output. Records go to the file opened by open_log_file, and they are
 * dropped while no file is open. Each record holds a timestamp, a right-aligned numeric field, the
 * level padded to seven characters, and the message. With a size limit, the file is moved to a
 * single ".1" backup before a record that would reach the limit. set_up_logging creates the data
 * folder and log file or ends the process, and the fixture closes the file after each test so the
 * next one starts with none open.
 */
#include "logger.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using testing::TempFolder;
using testing::read_text;

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override { logger::close_log_file(); }
    TempFolder folder;
    std::filesystem::path log = folder / "NODEWARD.log";
};

TEST_F(LoggerTest, RecordFormat) {
    ASSERT_TRUE(logger::open_log_file(log));
    logger::debug("loaded");
    logger::info("C-ECHO for ARCHIVE: C-ECHO Response: 0x0000 (Success)");
    logger::error("Server cannot be started. (boom)");

    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(3u, lines.size());
    // A timestamp with comma-separated milliseconds, then a seven-character field of digits
    // right-aligned with blanks.
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} [ \d]{6}\d )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "  DEBUG loaded"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "   INFO C-ECHO for ARCHIVE: .*"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "  ERROR Server cannot be started\\. \\(boom\\)")))
        << lines[2];
}

TEST_F(LoggerTest, RecordsAreDroppedWhileNoFileIsOpen) {
    logger::info("nobody listens");  // must neither crash nor throw
    ASSERT_TRUE(logger::open_log_file(log));
    logger::close_log_file();
    logger::info("after close");
    // Neither the record sent before opening nor the one sent after closing reached the file.
    EXPECT_EQ("", read_text(log));
}

TEST_F(LoggerTest, MultiLineMessageIsWrittenUnchanged) {
    ASSERT_TRUE(logger::open_log_file(log));
    // Only the first line gets the record header; the following lines are written as given,
    // leading blanks included.
    logger::error("first line\nsecond line\n  third");
    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(lines[0].ends_with("  ERROR first line"));
    EXPECT_EQ("second line", lines[1]);
    EXPECT_EQ("  third", lines[2]);
}

TEST_F(LoggerTest, RestartAppendsToTheSameFile) {
    ASSERT_TRUE(logger::open_log_file(log));
    logger::info("before restart");
    logger::close_log_file();
    // Reopening appends, so the earlier record stays as the first line.
    ASSERT_TRUE(logger::open_log_file(log));
    logger::info("after restart");
    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(lines[1].ends_with("after restart"));
}

// Every record here is the same length, so the boundary can be hit exactly.
TEST_F(LoggerTest, RotatesWhenARecordWouldReachTheLimit) {
    ASSERT_TRUE(logger::open_log_file(log, 1'000'000));
    logger::info("x");
    // Measures one "x" record; with a fixed-width header, every later "x" record has this size.
    const std::uintmax_t record = std::filesystem::file_size(log);
    logger::close_log_file();
    std::filesystem::remove(log);

    struct Case {
        const char* name;
        std::uintmax_t limit;
        std::uintmax_t records_before_rotation;
    };
    // With a limit of 3*record, the third record would make the file equal the limit, so rotation
    // comes before it. With one byte more, three records fit and rotation comes before the fourth.
    const std::vector<Case> cases = {
        {"third record would reach the limit exactly", 3 * record, 2},
        {"third record stays one byte below", 3 * record + 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        std::filesystem::remove(log.string() + ".1");
        ASSERT_TRUE(logger::open_log_file(log, c.limit));
        for (std::uintmax_t i = 0; i < c.records_before_rotation; ++i) logger::info("x");
        EXPECT_FALSE(std::filesystem::exists(log.string() + ".1"));
        logger::info("x");
        EXPECT_TRUE(std::filesystem::exists(log.string() + ".1"));
        // The backup holds exactly the records written before rotation, and the new file holds
        // only the record that triggered it.
        EXPECT_EQ(c.records_before_rotation * record, std::filesystem::file_size(log.string() + ".1"));
        EXPECT_EQ(record, std::filesystem::file_size(log));
        logger::close_log_file();
    }
}

TEST_F(LoggerTest, OnlyTheNewestBackupRemains) {
    // Each record is a 70-character message plus its header, so two never fit in 120 bytes and
    // every record after the first rotates.
    ASSERT_TRUE(logger::open_log_file(log, 120));
    logger::info(std::string(70, 'a'));
    logger::info(std::string(70, 'b'));  // rotates: a -> .1
    logger::info(std::string(70, 'c'));  // rotates: b -> .1, a is gone
    EXPECT_EQ(std::string::npos, read_text(log.string() + ".1").find(std::string(70, 'a')));
    EXPECT_NE(std::string::npos, read_text(log.string() + ".1").find(std::string(70, 'b')));
    EXPECT_NE(std::string::npos, read_text(log).find(std::string(70, 'c')));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
    // Only the live file and one backup are left in the folder.
    EXPECT_EQ(2u, files);
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
    ASSERT_TRUE(logger::open_log_file(log));
    constexpr int THREADS = 4;
    constexpr int RECORDS = 2000;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([t] {
                // Each thread repeats its own letter, 'a' to 'd', so a line mixed from two writers
                // breaks the pattern below.
                const std::string message = "writer " + std::to_string(t) + " " + std::string(200, char('a' + t));
                for (int i = 0; i < RECORDS; ++i) logger::info(message);
            });
        }
    }
    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(static_cast<std::size_t>(THREADS * RECORDS), lines.size());
    // The back-reference \2 demands 199 more copies of the same letter, 200 in all, so any
    // interleaving fails the match.
    const std::regex whole(R"(.{23} +\d+    INFO writer (\d) ([a-d])\2{199})");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LoggerSetUpTest, CreatesTheFolderWithItsParents) {
    TempFolder folder;
    const auto data = folder / "a" / "b" / "NODEWARD";
    // Folders a and b do not exist yet; set_up_logging must create them and open NODEWARD.log
    // inside.
    logger::set_up_logging(data);
    logger::info("hello");
    logger::close_log_file();
    EXPECT_TRUE(read_text(data / "NODEWARD.log").ends_with("   INFO hello\n"));
}

TEST(LoggerSetUpTest, FolderThatCannotBeCreatedEndsTheProcess) {
    TempFolder folder;
    // A plain file where a folder is expected makes folder creation fail.
    testing::write_text(folder / "plain-file", "not a folder");
    const auto data = folder / "plain-file" / "NODEWARD";
    // The death test expects exit code 1 and the path on stderr. Dots and plus signs in the path
    // are escaped so the regex matches them literally, and the parentheses hold the system's
    // reason.
    EXPECT_EXIT(logger::set_up_logging(data), ::testing::ExitedWithCode(1),
                "Unable to create log folder: " + std::regex_replace(data.string(), std::regex(R"([.+])"), R"(\$&)") +
                    R"( \(.+\))");
}

}  // namespace
}  // namespace nodeward
