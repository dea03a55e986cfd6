// Every published operation through ServiceProxy, Client and Server: arguments arrive as the
// caller sent them, answers come back as the server gave them.

#include "channel/client.h"
#include "channel/records_json.h"
#include "channel/service_proxy.h"
#include "channel_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace nodeward::channel {
namespace {

using testing::ServingServer;

// Non-ASCII text, fractional numbers, an empty text field and a 32-character uid check that every
// value crosses the channel as given.
DicomNode odd_node() {
    return DicomNode("MODALITÄT", "ct-1.example.invalid", 11112, "日本語 – Zimmer 3", 0.5, 2.25, "", true,
                     "fedcba9876543210fedcba9876543210");
}

// An empty receiver list and non-ASCII text in the credentials.
SmtpConnection odd_smtp() {
    return SmtpConnection(true, "smtp.example.invalid", 465, "wärter@example.invalid", "user", "tøken", {}, 2);
}

// Records what each operation received, answers with fixed values.
class RecordingService {
public:
    // Each operation records its name and its decoded arguments, encoded again, under the mutex
    // because handlers run on server threads; answers are fixed.
    explicit RecordingService(Server& server) {
        const auto record = [this](const std::string& name, Json received) {
            std::scoped_lock lock(mutex);
            calls.emplace_back(name, std::move(received));
        };
        server.add_operation("register_on_status_changed_callback", [record](const Params&, const Caller&) {
            record("register_on_status_changed_callback", nullptr);
            return Json(nullptr);
        });
        server.add_operation("update_dicom_node_status", [record](const Params& p, const Caller&) {
            record("update_dicom_node_status", Json{p.text("node_id"), p.status("new_status")});
            return Json(nullptr);
        });
        // The three operations share one handler shape; each lambda keeps its own name, which
        // points to a string literal and so stays valid.
        for (const char* name : {"add_dicom_node", "update_dicom_node", "check_dicom_node_once"}) {
            server.add_operation(name, [record, name](const Params& p, const Caller&) {
                record(name, to_json(p.node("node")));
                return Json(nullptr);
            });
        }
        for (const char* name : {"reset_all_node_status", "check_all_nodes_once"}) {
            server.add_operation(name, [record, name](const Params&, const Caller&) {
                record(name, nullptr);
                return Json(nullptr);
            });
        }
        // Records the row as received and answers the same node for any row.
        server.add_operation("get_dicom_node", [record](const Params& p, const Caller&) {
            record("get_dicom_node", p.integer("row"));
            return to_json(odd_node());
        });
        server.add_operation("remove_dicom_node", [record](const Params& p, const Caller&) {
            record("remove_dicom_node", p.text("node_uid"));
            return Json(nullptr);
        });
        // This call is not recorded; it answers one row with an explicit status and one without.
        server.add_operation("get_all_dicom_nodes", [](const Params&, const Caller&) {
            return to_json(std::vector<RowContent>{RowContent(odd_node(), STATE_UNAVAILABLE),
                                                   RowContent(odd_node())});
        });
        server.add_operation("get_calling_aet", [](const Params&, const Caller&) { return Json("ÉCHO_AET"); });
        server.add_operation("update_calling_aet", [record](const Params& p, const Caller&) {
            record("update_calling_aet", p.text("new_aet"));
            return Json(nullptr);
        });
        server.add_operation("update_smtp_connection", [record](const Params& p, const Caller&) {
            record("update_smtp_connection", to_json(p.smtp("new_smtp")));
            return Json(nullptr);
        });
        server.add_operation("get_smtp_connection", [](const Params&, const Caller&) { return to_json(odd_smtp()); });
        // Sets the error that get_test_mail_error answers from then on; before this the answer is
        // null.
        server.add_operation("send_test_email", [this, record](const Params& p, const Caller&) {
            record("send_test_email", to_json(p.smtp("smtp_settings")));
            std::scoped_lock lock(mutex);
            test_mail_error = "535 authentication failed";
            return Json(nullptr);
        });
        server.add_operation("get_test_mail_error", [this](const Params&, const Caller&) {
            std::scoped_lock lock(mutex);
            return test_mail_error ? Json(*test_mail_error) : Json(nullptr);
        });
    }

    // Takes the recorded calls and leaves the list empty, both under one lock.
    std::vector<std::pair<std::string, Json>> taken() {
        std::scoped_lock lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> calls;
    std::optional<std::string> test_mail_error;
};

// Every proxy method is called once in a fixed order; answers are checked on the spot, and the
// recorded arguments are compared at the end in the same order.
TEST(ServiceProxy, EveryOperationCarriesItsArgumentsAndAnswer) {
    ServingServer serving;
    RecordingService service(serving.server);
    auto client = Client::connect(CONTROL_HOST, serving.port());
    ServiceProxy proxy(*client);

    // Asked before send_test_email, so the null answer must come back as std::nullopt.
    EXPECT_EQ(proxy.get_test_mail_error(), std::nullopt);
    proxy.register_on_status_changed_callback();
    proxy.update_dicom_node_status("abc", STATE_ONLY_PING_WORKS);
    proxy.add_dicom_node(odd_node());
    proxy.reset_all_node_status();
    proxy.check_all_nodes_once();
    proxy.update_dicom_node(odd_node());
    // The row -1 reaches the server unchanged, as the expected record shows.
    EXPECT_EQ(proxy.get_dicom_node(-1), odd_node());
    proxy.remove_dicom_node("fedcba9876543210fedcba9876543210");
    EXPECT_EQ(proxy.get_all_dicom_nodes(),
              (std::vector<RowContent>{RowContent(odd_node(), STATE_UNAVAILABLE), RowContent(odd_node())}));
    EXPECT_EQ(proxy.get_calling_aet(), "ÉCHO_AET");
    proxy.update_calling_aet("NEU_ÄET");
    proxy.update_smtp_connection(odd_smtp());
    EXPECT_EQ(proxy.get_smtp_connection(), odd_smtp());
    proxy.check_dicom_node_once(odd_node());
    proxy.send_test_email(odd_smtp());
    EXPECT_EQ(proxy.get_test_mail_error(), "535 authentication failed");

    // The getters that do not record (get_all_dicom_nodes, get_calling_aet, get_smtp_connection,
    // get_test_mail_error) have no entry here.
    const std::vector<std::pair<std::string, Json>> expected{
        {"register_on_status_changed_callback", nullptr},
        {"update_dicom_node_status", Json{"abc", 1}},
        {"add_dicom_node", to_json(odd_node())},
        {"reset_all_node_status", nullptr},
        {"check_all_nodes_once", nullptr},
        {"update_dicom_node", to_json(odd_node())},
        {"get_dicom_node", -1},
        {"remove_dicom_node", "fedcba9876543210fedcba9876543210"},
        {"update_calling_aet", "NEU_ÄET"},
        {"update_smtp_connection", to_json(odd_smtp())},
        {"check_dicom_node_once", to_json(odd_node())},
        {"send_test_email", to_json(odd_smtp())},
    };
    EXPECT_EQ(service.taken(), expected);
}

// Answers of the wrong shape must become a ChannelError on the caller's side and leave the
// connection open.
TEST(ServiceProxy, AMalformedAnswerIsAChannelFailure) {
    ServingServer serving;
    serving.server.add_operation("get_dicom_node", [](const Params&, const Caller&) { return Json{{"host", "x"}}; });
    serving.server.add_operation("get_calling_aet", [](const Params&, const Caller&) { return Json(5); });
    auto client = Client::connect(CONTROL_HOST, serving.port());
    ServiceProxy proxy(*client);
    EXPECT_THROW(proxy.get_dicom_node(0), ChannelError);
    EXPECT_THROW(proxy.get_calling_aet(), ChannelError);
    EXPECT_TRUE(client->is_open());
}

}  // namespace
}  // namespace nodeward::channel
