// The fake that other areas' tests use in place of the service's control channel.

#include "channel/client.h"
#include "channel/service_proxy.h"
#include "fake_configuration_service.h"

#include <gtest/gtest.h>

#include <thread>

namespace nodeward::testing {
namespace {

using namespace std::chrono_literals;

// The fake answers with the values it was given, collects status reports, counts calls per
// operation and fails an operation with a given message until that is cleared.
TEST(FakeConfigurationService, AnswersRecordsAndFailsOnRequest) {
    FakeConfigurationService fake;
    // After this, get_service_connection() connects to the fake.
    fake.use_as_service_connection();
    const SmtpConnection smtp(true, "mail.example.invalid", 25, "a@example.invalid", "", "", {"b@example.invalid"}, 0);
    fake.set_calling_aet("WÄCHTER");
    fake.set_smtp_connection(smtp);

    auto client = channel::get_service_connection();
    channel::ServiceProxy proxy(*client);
    EXPECT_EQ(proxy.get_calling_aet(), "WÄCHTER");
    EXPECT_EQ(proxy.get_smtp_connection(), smtp);

    std::vector<std::thread> reporters;
    // Four threads each open their own connection and report once, so wait_for_status_reports(4,
    // …) can return true only after all four reports arrived.
    for (int i = 0; i < 4; ++i) {
        reporters.emplace_back([i] {
            auto connection = channel::get_service_connection();
            channel::ServiceProxy(*connection).update_dicom_node_status("node" + std::to_string(i), STATE_UNAVAILABLE);
        });
    }
    EXPECT_TRUE(fake.wait_for_status_reports(4, 10s));
    for (auto& reporter : reporters) reporter.join();
    EXPECT_EQ(fake.status_reports().size(), 4U);
    // No fifth report is sent, so a short wait is expected to return false.
    EXPECT_FALSE(fake.wait_for_status_reports(5, 10ms));

    fake.fail_operation("get_calling_aet", "configuration unreadable");
    try {
        proxy.get_calling_aet();
        ADD_FAILURE() << "no failure";
    } catch (const channel::RemoteError& failure) {
        EXPECT_STREQ(failure.what(), "configuration unreadable");
    }
    fake.fail_operation("get_calling_aet", std::nullopt);
    EXPECT_EQ(proxy.get_calling_aet(), "WÄCHTER");
    // Three calls are counted, the failed one included.
    EXPECT_EQ(fake.call_count("get_calling_aet"), 3U);
}

}  // namespace
}  // namespace nodeward::testing
