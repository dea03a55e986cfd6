/*
 * Tests send_echo against FakeDicomPeer instances running in this process, each set to one
 * behaviour. Each test checks the returned flag and text together with what the peer recorded
 * about the association. The cases cover every answer and failure path, argument checks made
 * before any connection, the per-probe time-out when four probes run at once, and that no
 * descriptors stay open after many rounds.
 */
#include "child_process.h"
#include "fake_dicom_peer.h"
#include "process_stats.h"
#include "service/networking.h"

#include <gtest/gtest.h>


#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::FakeDicomPeer;
using testing::open_descriptors;
using Behaviour = FakeDicomPeer::Behaviour;
using Clock = std::chrono::steady_clock;

// Expected whenever the echo gets no valid response, including with a time-out of zero.
constexpr const char* NO_RESPONSE = "C-ECHO failed. Either peer timed out or sent an invalid response.";

// One row per peer behaviour: the status the peer answers with, and the flag, text and release
// count send_echo must lead to.
struct OutcomeCase {
    const char* name;
    std::optional<Behaviour> behaviour;  // none: nothing listens on the port
    std::uint16_t status;
    bool ok;
    std::string text;
    int releases;  // release requests the peer must have seen
};

TEST(SendEcho, EveryOutcomeGivesItsFlagTextAndReleaseRule) {
    // Only status 0 counts as success and carries the "(Success)" suffix. Any other status, the
    // warning one included, is printed as 0x followed by four lower-case hex digits.
    const std::vector<OutcomeCase> cases = {
        {"success", Behaviour::answer, 0x0000, true, "C-ECHO Response: 0x0000 (Success)", 1},
        {"failure status", Behaviour::answer, 0x0002, false, "C-ECHO Response: 0x0002", 1},
        {"hex is lower case", Behaviour::answer, 0xC000, false, "C-ECHO Response: 0xc000", 1},
        {"warning is a failure", Behaviour::answer, 0xB007, false, "C-ECHO Response: 0xb007", 1},
        {"no response", Behaviour::silent, 0, false, NO_RESPONSE, 0},
        {"rejected", Behaviour::reject, 0, false, "Association was rejected by the peer", 0},
        {"aborted", Behaviour::abort, 0, false,
         "Received an A-ABORT from the peer during Association", 0},
        {"no answer to the request", Behaviour::mute, 0, false, "Unknown error", 0},
        {"nothing listens", std::nullopt, 0, false, "Unknown error", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeDicomPeer> peer;
        if (c.behaviour) peer.emplace(*c.behaviour, c.status);
        // With no peer, the port comes from free_tcp_port, so nothing answers on it.
        const std::uint16_t port = peer ? peer->port() : testing::free_tcp_port();

        const auto [ok, text] = send_echo("127.0.0.1", port, "ARCHIVE", "WATCHER", 1);

        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(text, c.text);
        if (!peer) continue;
        // A mute peer never answers the association request, so no titles are checked for it.
        const bool reaches_association = *c.behaviour != Behaviour::mute;
        if (reaches_association) {
            EXPECT_EQ(peer->record().called_ae, "ARCHIVE");
            EXPECT_EQ(peer->record().calling_ae, "WATCHER");
        }
        if (*c.behaviour == Behaviour::answer || *c.behaviour == Behaviour::silent) {
            // The association must be over before a missing release request means anything.
            ASSERT_TRUE(peer->wait_until_ended(1, 5s));
            EXPECT_EQ(peer->record().echo_requests, 1);
            // A peer that answered the echo receives one release; a silent one instead gets an
            // abort and no release.
            EXPECT_EQ(peer->record().release_requests, c.releases);
        }
        if (*c.behaviour == Behaviour::silent) {
            EXPECT_EQ(peer->record().aborts_received, 1);
        }
    }
}

TEST(SendEcho, UsesTheDefaultCallingTitle) {
    FakeDicomPeer peer(Behaviour::answer);
    EXPECT_TRUE(send_echo("localhost", peer.port(), "ARCHIVE").first);
    EXPECT_EQ(peer.record().calling_ae, "NODEWARD");
}

TEST(SendEcho, RefusesArgumentsTheDicomClientWouldCutOrCannotUse) {
    FakeDicomPeer peer(Behaviour::answer);
    const int port = peer.port();
    struct Case {
        const char* name;
        std::string addr;
        int port;
        std::string called;
        std::string calling;
    };
    // Each case breaks one rule: titles must hold 1 to 16 characters, the port must lie in 1 to
    // 65535, and the host must be non-empty and not as long as the 68 characters used here.
    const std::vector<Case> cases = {
        {"empty called title", "127.0.0.1", port, "", "NODEWARD"},
        {"called title of 17", "127.0.0.1", port, "ABCDEFGHIJKLMNOPQ", "NODEWARD"},
        {"empty calling title", "127.0.0.1", port, "ARCHIVE", ""},
        {"calling title of 17", "127.0.0.1", port, "ARCHIVE", "ABCDEFGHIJKLMNOPQ"},
        {"port 0", "127.0.0.1", 0, "ARCHIVE", "NODEWARD"},
        {"port above 65535", "127.0.0.1", 65536 + port, "ARCHIVE", "NODEWARD"},
        {"empty host", "", port, "ARCHIVE", "NODEWARD"},
        {"host too long for the client", std::string(60, 'a') + ".invalid", port, "ARCHIVE",
         "NODEWARD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(send_echo(c.addr, c.port, c.called, c.calling, 1), std::invalid_argument);
    }
    // The peer recording no association shows that every refusal came before any connection was
    // made.
    EXPECT_EQ(peer.record().associations, 0);

    // Sixteen characters fit and are sent whole.
    EXPECT_TRUE(send_echo("127.0.0.1", port, "ABCDEFGHIJKLMNOP", "QRSTUVWXYZABCDEF", 1).first);
    EXPECT_EQ(peer.record().called_ae, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(peer.record().calling_ae, "QRSTUVWXYZABCDEF");
}

TEST(SendEcho, ANonPositiveTimeoutStillEnds) {
    FakeDicomPeer peer(Behaviour::silent);
    const auto start = Clock::now();
    // With time-out 0 the silent peer still ends with the no-response text; the five-second bound
    // only shows the call does not hang.
    EXPECT_EQ(send_echo("127.0.0.1", peer.port(), "ARCHIVE", "NODEWARD", 0).second, NO_RESPONSE);
    EXPECT_LT(Clock::now() - start, 5s);
}

// Four probes at once, as the four check workers run them: each is bounded by its own time-out
// and none waits for another.
TEST(SendEcho, FourSilentPeersAtOnceEndAfterAboutTheTimeout) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool shared_peer;
        std::string text;
    };
    // The silent case gives each probe its own peer. The mute case points all four at one peer, so
    // each probe must still be bounded on its own.
    const std::vector<Case> cases = {
        {"echo gets no response", Behaviour::silent, false, NO_RESPONSE},
        {"association request gets no answer", Behaviour::mute, true, "Unknown error"},
    };
    constexpr int timeout = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FakeDicomPeer>> peers;
        for (int i = 0; i < (c.shared_peer ? 1 : 4); ++i)
            peers.push_back(std::make_unique<FakeDicomPeer>(c.behaviour));

        const auto start = Clock::now();
        std::vector<std::future<std::pair<std::pair<bool, std::string>, Clock::duration>>> probes;
        for (int i = 0; i < 4; ++i) {
            const std::uint16_t port = peers[c.shared_peer ? 0 : i]->port();
            // Every probe measures from one common start, so a probe that waited for another would
            // pass the 3.5 s upper bound (2000 + 1500 ms); the lower bound is 1900 ms.
            probes.push_back(std::async(std::launch::async, [port, start] {
                auto result = send_echo("127.0.0.1", port, "ARCHIVE", "NODEWARD", timeout);
                return std::make_pair(result, Clock::now() - start);
            }));
        }
        for (auto& probe : probes) {
            const auto [result, elapsed] = probe.get();
            EXPECT_FALSE(result.first);
            EXPECT_EQ(result.second, c.text);
            EXPECT_GE(elapsed, std::chrono::milliseconds(timeout * 1000 - 100));
            EXPECT_LT(elapsed, std::chrono::milliseconds(timeout * 1000 + 1500));
        }
    }
}

TEST(SendEcho, LeavesNoDescriptorBehindOnAnyOutcome) {
    FakeDicomPeer answering(Behaviour::answer);
    FakeDicomPeer failing(Behaviour::answer, 0xC000);
    FakeDicomPeer rejecting(Behaviour::reject);
    FakeDicomPeer aborting(Behaviour::abort);
    const std::uint16_t closed = testing::free_tcp_port();
    auto probe_all = [&] {
        send_echo("127.0.0.1", answering.port(), "ARCHIVE");
        send_echo("127.0.0.1", failing.port(), "ARCHIVE");
        send_echo("127.0.0.1", rejecting.port(), "ARCHIVE");
        send_echo("127.0.0.1", aborting.port(), "ARCHIVE");
        send_echo("127.0.0.1", closed, "ARCHIVE");
    };
    probe_all();  // first use may open lasting descriptors of the libraries
    ASSERT_TRUE(answering.wait_until_ended(1, 5s));
    ASSERT_TRUE(failing.wait_until_ended(1, 5s));
    ASSERT_TRUE(rejecting.wait_until_ended(1, 5s));
    ASSERT_TRUE(aborting.wait_until_ended(1, 5s));
    // The baseline is taken only after every peer has ended its first association.
    const std::size_t before = open_descriptors();

    constexpr int rounds = 30;
    for (int i = 0; i < rounds; ++i) probe_all();
    // Each of these peers sees the first call plus one association per round, 31 in all; the
    // closed port is not counted.
    ASSERT_TRUE(answering.wait_until_ended(rounds + 1, 5s));
    ASSERT_TRUE(failing.wait_until_ended(rounds + 1, 5s));
    ASSERT_TRUE(rejecting.wait_until_ended(rounds + 1, 5s));
    ASSERT_TRUE(aborting.wait_until_ended(rounds + 1, 5s));
    // The peers (in this process) close their side just after they report the end, so a
    // peer's last socket may still be counted in `before`; only growth is a leak.
    const auto deadline = Clock::now() + 2s;
    while (open_descriptors() > before && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_LE(open_descriptors(), before);
}

}  // namespace
}  // namespace nodeward
