/*
 * Checks that logger::disable_third_party_logging stops DCMTK's network logger from writing to
 * stderr, by redirecting file descriptor 2 into a temporary file while logging.
 */
#include "logger.h"

#include "temp_folder.h"

#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace nodeward {
namespace {

// What DCMTK's network logger writes to stderr while `action` runs.
template <typename Action>
std::string stderr_of(Action action) {
    testing::TempFolder folder;
    const auto capture = folder / "stderr.txt";
    // Flushed first so output buffered before the capture does not land in the file.
    std::fflush(stderr);
    // Keeps a copy of the real stderr so it can be restored after the action.
    const int saved = ::dup(2);
    FILE* file = std::fopen(capture.c_str(), "w");
    ::dup2(::fileno(file), 2);
    action();
    // Flushed again before restoring, so everything the action wrote reaches the file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    return testing::read_text(capture);
}

TEST(ThirdPartyLoggingTest, DcmtkWritesNothingOnceSilenced) {
    // Shows first that the capture does catch DCMTK output, so the empty result below means
    // silence, not a broken capture.
    EXPECT_NE("", stderr_of([] { OFLOG_WARN(DCM_dcmnetLogger, "dcmtk speaks"); }))
        << "DCMTK writes warnings to stderr by default";
    logger::disable_third_party_logging();
    EXPECT_EQ("", stderr_of([] {
        OFLOG_WARN(DCM_dcmnetLogger, "dcmtk speaks");
        OFLOG_ERROR(DCM_dcmnetLogger, "dcmtk shouts");
    }));
}

}  // namespace
}  // namespace nodeward
