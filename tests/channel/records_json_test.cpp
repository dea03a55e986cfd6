/*
 * Checks how DicomNode, SmtpConnection, RowContent and node status are encoded to JSON and decoded
 * back. Records must survive a round trip through JSON text with their values unchanged, and a
 * node must encode with a fixed set of member names in a fixed order. Decoding is strict: any
 * wrong type, fraction, out-of-range number or missing member fails with an InvalidArgument whose
 * message names the field path. Only known status numbers decode, and an empty uid is replaced by
 * a fresh 32-character one.
 */
#include "channel/records_json.h"

#include <gtest/gtest.h>

namespace nodeward::channel {
namespace {

DicomNode sample_node() {
    return DicomNode("ÄRCHIV_1", "pacs.example.invalid", 104, "Röntgen – Haus 2 ✓", 2.5, 0.75, "ÜBER", false,
                     "0123456789abcdef0123456789abcdef");
}

SmtpConnection sample_smtp(std::vector<std::string> receivers) {
    return SmtpConnection(true, "mail.example.invalid", 587, "nodeward@example.invalid", "jürgen",
                          "gAAAAABtoken==", std::move(receivers), 1);
}

TEST(RecordsJson, RecordsSurviveTheRoundTripThroughText) {
    const DicomNode node = sample_node();
    // Going through dump() and parse() tests the text form, not only the Json object.
    EXPECT_EQ(dicom_node_from_json(Json::parse(to_json(node).dump())), node);

    // Covers both an empty receiver list and one with non-ASCII addresses.
    for (const auto& receivers : {std::vector<std::string>{}, std::vector<std::string>{"a@x.invalid", "ß@y.invalid"}}) {
        SCOPED_TRACE(receivers.size());
        const SmtpConnection smtp = sample_smtp(receivers);
        EXPECT_EQ(smtp_connection_from_json(Json::parse(to_json(smtp).dump())), smtp);
    }

    // The second row gives no status, so the round trip also covers the default one.
    const std::vector<RowContent> rows{RowContent(node, STATE_ONLY_PING_WORKS),
                                       RowContent(DicomNode("B", "h", 1, "", 1, 1))};
    EXPECT_EQ(rows_from_json(Json::parse(to_json(rows).dump())), rows);
    EXPECT_TRUE(rows_from_json(to_json(std::vector<RowContent>{})).empty());
}

TEST(RecordsJson, WireNamesAreFixed) {
    const Json node = to_json(sample_node());
    std::vector<std::string> keys;
    for (const auto& [key, value] : node.items()) keys.push_back(key);
    // The expected order is the order items() yields the members in.
    EXPECT_EQ(keys, (std::vector<std::string>{"ae_title", "host", "port", "description", "interval", "timeout",
                                              "calling_aet", "enabled", "uid"}));
    EXPECT_EQ(node["interval"], 2.5);
    // Status is written as a number; STATE_UNAVAILABLE is expected as 2.
    EXPECT_EQ(to_json(RowContent(sample_node(), STATE_UNAVAILABLE))["status"], 2);
    EXPECT_EQ(to_json(sample_smtp({}))["receiver"], Json::array());
}

TEST(RecordsJson, StrictDecodingNamesTheField) {
    struct Case {
        const char* name;
        Json json;
        std::string message;
    };
    const Json good_node = to_json(sample_node());
    // Copies the valid node and replaces one member, so each case has exactly one fault.
    const auto node_with = [&](const char* key, Json value) {
        Json changed = good_node;
        changed[key] = std::move(value);
        return changed;
    };
    Json missing_host = good_node;
    missing_host.erase("host");

    const Case node_cases[] = {
        {"missing member", missing_host, "host: missing"},
        {"port as text", node_with("port", "104"), "port: expected a whole number"},
        {"fractional port", node_with("port", 104.5), "port: expected a whole number"},
        {"port beyond int", node_with("port", 5'000'000'000LL), "port: number out of range"},
        {"enabled as number", node_with("enabled", 1), "enabled: expected true or false"},
        {"interval as null", node_with("interval", nullptr), "interval: expected a number"},
        {"uid as number", node_with("uid", 7), "uid: expected text"},
        {"not an object", Json::array(), "expected an object"},
    };
    for (const auto& c : node_cases) {
        SCOPED_TRACE(c.name);
        try {
            dicom_node_from_json(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
    }

    Json bad_receiver = to_json(sample_smtp({"a@x.invalid", "b@x.invalid"}));
    // Replacing the second receiver with a number must give a message that names its index,
    // "receiver[1]".
    bad_receiver["receiver"][1] = 5;
    // The inner catch checks the message and rethrows, so both the text and the exception type are
    // tested.
    EXPECT_THROW(
        {
            try {
                smtp_connection_from_json(bad_receiver);
            } catch (const InvalidArgument& failure) {
                EXPECT_STREQ(failure.what(), "receiver[1]: expected text");
                throw;
            }
        },
        InvalidArgument);

    Json bad_row = to_json(std::vector<RowContent>{RowContent(sample_node())});
    bad_row[0]["node"].erase("port");
    try {
        rows_from_json(bad_row);
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& failure) {
        // Faults inside a row are prefixed with the row index and member, giving "[0].node.port".
        EXPECT_STREQ(failure.what(), "[0].node.port: missing");
    }
}

TEST(RecordsJson, OnlyKnownStatusesDecode) {
    EXPECT_EQ(node_status_from_json(Json(0)), STATE_AVAILABLE);
    EXPECT_EQ(node_status_from_json(Json(3)), STATE_UNKNOWN);
    // 4 and -1 are out of range; 1.0 is rejected though it equals 1, as are text and null.
    for (const Json& bad : {Json(4), Json(-1), Json(1.0), Json("1"), Json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(node_status_from_json(bad), InvalidArgument);
    }
}

TEST(RecordsJson, AnEmptyUidBecomesAFreshOne) {
    Json node = to_json(sample_node());
    // An empty uid must decode to a new uid of 32 characters.
    node["uid"] = "";
    EXPECT_EQ(dicom_node_from_json(node).uid.size(), 32U);
}

}  // namespace
}  // namespace nodeward::channel
