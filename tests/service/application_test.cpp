/*
 * Tests Application end to end: it is built from Options, started and stopped, reached through a
 * channel client and judged by its log file. SetUp puts a fresh password key into the environment
 * and opens the log before any Application exists. TearDown closes the log and removes the key.
 * Each test owns a TempFolder, so it starts without a config file or log.
 */
#include "service/application.h"

#include "channel/client.h"
#include "channel/service_proxy.h"
#include "child_process.h"
#include "encryption.h"
#include "logger.h"
#include "storescp_process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace nodeward {
namespace {

using testing::TempFolder;
using testing::read_text;

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(password_key::ENVIRONMENT_VARIABLE, password_key::generate().c_str(), 1);
        ASSERT_TRUE(logger::open_log_file(folder / "NODEWARD.log"));
    }
    void TearDown() override {
        logger::close_log_file();
        ::unsetenv(password_key::ENVIRONMENT_VARIABLE);
    }
    Application::Options options(std::uint16_t port) {
        // Options in field order: config path under data/, control port and pause; the fixture
        // uses no pause.
        return {folder / "data" / "config.json", port, std::chrono::milliseconds(0)};
    }
    std::string log() const { return read_text(folder / "NODEWARD.log"); }

    TempFolder folder;
};

TEST_F(ApplicationTest, StartsWithADefaultConfigurationAndServes) {
    const auto port = testing::free_tcp_port();
    Application app(options(port));
    app.start();
    // start is expected to create the config file when it is missing.
    EXPECT_TRUE(std::filesystem::exists(folder / "data" / "config.json"));
    auto client = channel::Client::connect("127.0.0.1", port);
    channel::ServiceProxy proxy(*client);
    EXPECT_TRUE(proxy.get_all_dicom_nodes().empty());
    EXPECT_EQ("NODEWARD", proxy.get_calling_aet());
    app.stop();

    const std::string text = log();
    // The level is right-aligned to seven characters, so INFO gets three spaces and ERROR two; the
    // four messages must appear in this order.
    const auto starting = text.find("   INFO Starting server...");
    const auto started = text.find("   INFO Server started.");
    const auto stopping = text.find("   INFO Stopping server...");
    const auto stopped = text.find("   INFO Server stopped.");
    ASSERT_NE(std::string::npos, stopped) << text;
    EXPECT_LT(starting, started);
    EXPECT_LT(started, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_THROW(channel::Client::connect("127.0.0.1", port, std::chrono::milliseconds(500)), channel::ConnectError)
        << "closed server accepts no further connections";
}

// The first checks run before the channel serves; the list must still learn the statuses
// without waiting for the nodes' next interval.
TEST_F(ApplicationTest, StatusesAreKnownSoonAfterStart) {
    testing::StorescpProcess storescp;
    {
        // The seeding File goes out of scope before the application is built on the same path.
        File seed(folder / "data" / "config.json");
        DicomNode up("UP", "127.0.0.1", storescp.port(), "", 60, 5);
        DicomNode off("OFF", "127.0.0.1", storescp.port(), "", 60, 5, "", false);
        seed.add_dicom_node(up);
        seed.add_dicom_node(off);
    }
    const auto port = testing::free_tcp_port();
    ::setenv("NODEWARD_CONTROL_PORT", std::to_string(port).c_str(), 1);  // the checks report here
    Application::Options opts = options(port);
    opts.pause = std::chrono::milliseconds(300);
    Application app(opts);
    app.start();
    auto client = channel::Client::connect("127.0.0.1", port);
    channel::ServiceProxy proxy(*client);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms, for up to 20 s, until the first row reports available.
    while (proxy.get_all_dicom_nodes().at(0).status != STATE_AVAILABLE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto rows = proxy.get_all_dicom_nodes();
    EXPECT_EQ(STATE_AVAILABLE, rows.at(0).status);
    EXPECT_EQ(STATE_UNKNOWN, rows.at(1).status) << "disabled nodes are not checked";
    app.stop();
    ::unsetenv("NODEWARD_CONTROL_PORT");
}

TEST_F(ApplicationTest, PortInUseIsLoggedAndTheRestRuns) {
    asio::io_context io;
    // Binding port 0 lets the system pick a free port, which the acceptor then holds so the
    // application's server cannot bind it.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    Application app(options(taken.local_endpoint().port()));
    app.start();
    EXPECT_NE(std::string::npos, log().find("  ERROR Server cannot be started. (")) << log();
    EXPECT_EQ(std::string::npos, log().find("Server started."));
    app.stop();
    // The server never started, so stop logs an error too, while the test expects the rest of the
    // application to keep running.
    EXPECT_NE(std::string::npos, log().find("  ERROR Server cannot be stopped. (")) << log();
}

TEST_F(ApplicationTest, StopWithoutStartIsLogged) {
    Application app(options(testing::free_tcp_port()));
    // Stopping an application that was never started logs an error instead of throwing.
    app.stop();
    EXPECT_NE(std::string::npos, log().find("  ERROR Server cannot be stopped. (")) << log();
}

}  // namespace
}  // namespace nodeward
