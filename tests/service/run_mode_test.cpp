/*
 * Checks which RunMode choose_run_mode picks from the command-line arguments. An empty list runs
 * as the service; the listed cases containing the exact word "console" pick console, even with
 * other arguments before or after it. Any other word, including a capitalized, prefixed, longer or
 * empty one, leads to service management.
 */
#include "service/run_mode.h"

#include <gtest/gtest.h>

namespace nodeward {
namespace {

TEST(RunModeTest, ChosenByTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        RunMode mode;
    };
    const std::vector<Case> cases = {
        {{}, RunMode::service},
        {{"console"}, RunMode::console},
        {{"--verbose", "console"}, RunMode::console},
        {{"console", "extra"}, RunMode::console},
        {{"Console"}, RunMode::service_management},
        {{"--console"}, RunMode::service_management},
        {{"consoles"}, RunMode::service_management},
        {{"install"}, RunMode::service_management},
        {{""}, RunMode::service_management},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(c.mode, choose_run_mode(c.arguments));
    }
}

}  // namespace
}  // namespace nodeward
