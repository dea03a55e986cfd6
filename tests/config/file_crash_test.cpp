// A process killed in the middle of writing leaves a complete configuration file behind.

#include "config/file.h"
#include "config_test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nodeward::testing {
namespace {

using Json = File::Json;
using namespace std::chrono_literals;

class FileCrash : public ConfigFolderTest {
protected:
    void SetUp() override {
        ConfigFolderTest::SetUp();
        File seed(config_path());
        seed.update_calling_aet("SEED");
        for (int i = 0; i < 200; ++i) {
            DicomNode node("NODE" + std::to_string(i), "host" + std::to_string(i) + ".example.invalid",
                           104 + i, "a description long enough to make every write take a while", 5, 2.5);
            seed.add_dicom_node(node);
        }
        seed_nodes_ = seed.get_all_dicom_nodes();
    }

    // Starts a child that rewrites the file with "R<round>_<n>" as AET for n = 0, 1, 2, ...
    // until it is killed.
    pid_t start_writer(int round) const {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            try {
                File file(config_path());
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                for (long n = 0; std::chrono::steady_clock::now() < give_up; ++n) {
                    file.update_calling_aet("R" + std::to_string(round) + "_" + std::to_string(n));
                }
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        return pid;
    }

    // The n that the file's AET carries for this round (-1 for an earlier state); fails the
    // test unless the file is complete and holds one of the states that were written.
    long check_written_state(int round) const {
        const std::string text = read_text(config_path());
        Json document;
        try {
            document = Json::parse(text);
        } catch (const Json::parse_error& error) {
            ADD_FAILURE() << "config.json does not parse: " << error.what();
            return -2;
        }
        const std::string aet = document.at("AET").get<std::string>();
        EXPECT_TRUE(aet == "SEED" || aet.rfind("R", 0) == 0) << aet;
        EXPECT_EQ(document.at("Nodes").size(), seed_nodes_.size());
        EXPECT_EQ(document.at("Nodes").back().at("id"), seed_nodes_.back().uid);
        const std::string prefix = "R" + std::to_string(round) + "_";
        return aet.rfind(prefix, 0) == 0 ? std::stol(aet.substr(prefix.size())) : -1;
    }

    std::vector<DicomNode> seed_nodes_;
};

TEST_F(FileCrash, KilledWriterLeavesOldOrNewFile) {
    const long kill_after[] = {0, 5, 30};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t writer = start_writer(round);
        ASSERT_GT(writer, 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        long seen = -1;
        // Every read while the writer runs sees a whole file; the writer goes forwards.
        while (seen < kill_after[round]) {
            const long now_seen = check_written_state(round);
            if (HasFailure()) break;
            EXPECT_GE(now_seen, seen);
            seen = now_seen;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer made no progress";
            std::this_thread::sleep_for(1ms);
        }
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
        ASSERT_FALSE(HasFailure());

        EXPECT_GE(check_written_state(round), seen);
    }

    // A later start reads the file and clears away whatever the kill left half written.
    File file(config_path());
    EXPECT_EQ(file.get_all_dicom_nodes(), seed_nodes_);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"NODEWARD.log", "config.json"}));
}

}  // namespace
}  // namespace nodeward::testing
