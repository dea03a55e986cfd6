#include "child_process.h"
#include "service/networking.h"
#include "storescp_process.h"

#include <gtest/gtest.h>

namespace nodeward {
namespace {

TEST(SendEchoToStorescp, RealNodeAnswersBySuccess) {
    testing::StorescpProcess storescp;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto [ok, text] = send_echo(host, storescp.port(), "STORESCP", "NODEWARD", 5);
        EXPECT_TRUE(ok);
        EXPECT_EQ(text, "C-ECHO Response: 0x0000 (Success)");
    }
}

// The node's host answers ping but offers no DICOM service on the port.
TEST(SendEchoToStorescp, HostWithoutDicomServiceFailsEchoButAnswersPing) {
    EXPECT_FALSE(send_echo("127.0.0.1", testing::free_tcp_port(), "ARCHIVE").first);
    EXPECT_TRUE(send_ping("127.0.0.1"));
}

}  // namespace
}  // namespace nodeward
