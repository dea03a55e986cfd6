/*
 * Tests send_ping on loopback and with an unresolvable name, then against a shell script placed
 * first on PATH. The script records its arguments in a file and exits with a status read from
 * another file. The fixture restores PATH in TearDown, and each test has a fresh TempFolder, so
 * the argument file exists only once the script has run.
 */
#include "service/networking.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace nodeward {
namespace {

TEST(SendPing, LoopbackAnswers) { EXPECT_TRUE(send_ping("127.0.0.1")); }

TEST(SendPing, UnresolvableHostGivesFalse) { EXPECT_FALSE(send_ping("nosuchhost.invalid")); }

// A stand-in ping first on PATH notes its arguments and ends with a chosen status.
class FakePingUtility : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // An unset PATH is saved, and later restored, as empty.
        saved_path_ = path != nullptr ? path : "";
        const auto script = folder_ / "ping";
        testing::write_text(script,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                            "echo 'output that nobody reads'\n"
                            "exit \"$(cat \"$(dirname \"$0\")/exit_status\")\"\n");
        // owner_all makes the script executable, so it can be found and run as ping.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        exit_with(0);
        ::setenv("PATH", (folder_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void exit_with(int status) { testing::write_text(folder_ / "exit_status", std::to_string(status)); }
    bool started() const { return std::filesystem::exists(folder_ / "arguments"); }
    std::string arguments() const { return testing::read_text(folder_ / "arguments"); }

    testing::TempFolder folder_;
    std::string saved_path_;
};

TEST_F(FakePingUtility, HostIsOneArgumentAfterTheOptions) {
    EXPECT_TRUE(send_ping("node-1.example.invalid"));
    // One argument per line: one packet and a one-second wait, then -- so that the host can never
    // be read as an option.
    EXPECT_EQ(arguments(), "-c\n1\n-W\n1\n--\nnode-1.example.invalid\n");
}

TEST_F(FakePingUtility, OnlyExitStatusZeroIsSuccess) {
    // Any non-zero exit status counts as failure, whatever its value.
    for (const int status : {1, 2, 68}) {
        SCOPED_TRACE(status);
        exit_with(status);
        EXPECT_FALSE(send_ping("127.0.0.1"));
    }
}

// Empty names, leading dashes, whitespace, control characters and an embedded NUL are all refused
// before ping starts, so started() stays false.
TEST_F(FakePingUtility, HostsThatCouldBeReadAsSomethingElseAreRefusedWithoutStartingIt) {
    const std::vector<std::string> hosts = {"",          "-c",       "--help",   "a b",
                                            "x\ny",      "tab\there", "end\r",    " lead",
                                            std::string("nul\0x", 5), "del\x7f"};
    for (const auto& host : hosts) {
        SCOPED_TRACE(::testing::PrintToString(host));
        EXPECT_FALSE(send_ping(host));
        EXPECT_FALSE(started());
    }
}

TEST_F(FakePingUtility, MissingUtilityGivesFalse) {
    ::setenv("PATH", folder_.path().string().c_str(), 1);
    std::filesystem::remove(folder_ / "ping");
    EXPECT_FALSE(send_ping("127.0.0.1"));
}

}  // namespace
}  // namespace nodeward
