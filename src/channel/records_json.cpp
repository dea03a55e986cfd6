/*
 * Converts DicomNode, SmtpConnection and RowContent values to JSON objects and back. Each helper
 * in the anonymous namespace looks up one member and checks its JSON type, throwing
 * InvalidArgument with messages such as "port: missing" or "port: expected text". Nested decoders
 * run inside within(), whose qualify() puts the enclosing field in front, so a bad port in the
 * third row reads "[2].node.port: missing". A node status travels as its integer value.
 */
#include "channel/records_json.h"

#include <limits>
#include <string>

namespace nodeward::channel {
namespace {

const Json& member(const Json& object, const char* name) {
    // find() on a value that is not an object returns end(), so such a value reads as a missing
    // member; the public decoders call expect_object first.
    const auto found = object.find(name);
    if (found == object.end()) throw InvalidArgument(std::string(name) + ": missing");
    return *found;
}

void expect_object(const Json& json) {
    if (!json.is_object()) throw InvalidArgument("expected an object");
}

std::string text_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_string()) throw InvalidArgument(std::string(name) + ": expected text");
    return value.get<std::string>();
}

int int_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    // Unsigned and signed values are range-checked apart. 8080.0 is a float, so it hits the else
    // branch ("expected a whole number"), while 3000000000 parses as unsigned and fails the range
    // check.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return static_cast<int>(value.get<std::uint64_t>());
        }
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
            return static_cast<int>(number);
        }
    } else {
        throw InvalidArgument(std::string(name) + ": expected a whole number");
    }
    throw InvalidArgument(std::string(name) + ": number out of range");
}

double number_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    // Whole numbers are accepted here too and converted to double.
    if (!value.is_number()) throw InvalidArgument(std::string(name) + ": expected a number");
    return value.get<double>();
}

bool bool_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_boolean()) throw InvalidArgument(std::string(name) + ": expected true or false");
    return value.get<bool>();
}

std::vector<std::string> text_list_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_array()) throw InvalidArgument(std::string(name) + ": expected a list");
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The failing element's index goes into the message, e.g. "receiver[3]: expected text".
        if (!value[i].is_string()) {
            throw InvalidArgument(std::string(name) + "[" + std::to_string(i) + "]: expected text");
        }
        texts.push_back(value[i].get<std::string>());
    }
    return texts;
}

}  // namespace

std::string qualify(const std::string& field, const std::string& message) {
    // Messages of a nested decoder either name a member ("port: missing") or the value itself.
    const bool about_value = message.rfind("expected ", 0) == 0 || message.find(':') == std::string::npos;
    return field + (about_value ? ": " : ".") + message;
}

Json to_json(const DicomNode& node) {
    // The keys match the names the decoders below read, so a record survives the round trip.
    return Json{{"ae_title", node.ae_title},       {"host", node.host},
                {"port", node.port},               {"description", node.description},
                {"interval", node.interval},       {"timeout", node.timeout},
                {"calling_aet", node.calling_aet}, {"enabled", node.enabled},
                {"uid", node.uid}};
}

Json to_json(const SmtpConnection& connection) {
    return Json{{"enabled", connection.enabled},   {"server", connection.server},
                {"port", connection.port},         {"email", connection.email},
                {"user", connection.user},         {"password", connection.password},
                {"receiver", connection.receiver}, {"encryption", connection.encryption}};
}

Json to_json(const RowContent& row) {
    // The status travels as its integer, which node_status_from_json reads back.
    return Json{{"node", to_json(row.node)}, {"status", static_cast<int>(row.status)}};
}

Json to_json(const std::vector<RowContent>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(to_json(row));
    return list;
}

DicomNode dicom_node_from_json(const Json& json) {
    expect_object(json);
    // The uid is read before construction so that an empty one is replaced, as for any node.
    return DicomNode(text_member(json, "ae_title"), text_member(json, "host"),
                     int_member(json, "port"), text_member(json, "description"),
                     number_member(json, "interval"), number_member(json, "timeout"),
                     text_member(json, "calling_aet"), bool_member(json, "enabled"),
                     text_member(json, "uid"));
}

SmtpConnection smtp_connection_from_json(const Json& json) {
    expect_object(json);
    return SmtpConnection(bool_member(json, "enabled"), text_member(json, "server"),
                          int_member(json, "port"), text_member(json, "email"),
                          text_member(json, "user"), text_member(json, "password"),
                          text_list_member(json, "receiver"), int_member(json, "encryption"));
}

NodeStatus node_status_from_json(const Json& json) {
    // Floats such as 1.0 are rejected. Unsigned values need only the upper bound, since they
    // cannot be below zero.
    if (!json.is_number_integer()) throw InvalidArgument("expected a whole number");
    if (json.is_number_unsigned() ? json.get<std::uint64_t>() > STATE_UNKNOWN
                                  : (json.get<std::int64_t>() < STATE_AVAILABLE || json.get<std::int64_t>() > STATE_UNKNOWN)) {
        // dump() puts the offending value into the message, e.g. "42 is no node status".
        throw InvalidArgument(json.dump() + " is no node status");
    }
    const auto value = json.get<std::int64_t>();
    return static_cast<NodeStatus>(value);
}

RowContent row_content_from_json(const Json& json) {
    expect_object(json);
    // Both members are looked up first, so a missing one is reported as "status: missing", while
    // failures inside a member get the "node." or "status: " prefix.
    const Json& node_json = member(json, "node");
    const Json& status_json = member(json, "status");
    DicomNode node = within("node", [&] { return dicom_node_from_json(node_json); });
    NodeStatus status = within("status", [&] { return node_status_from_json(status_json); });
    return RowContent(std::move(node), status);
}

std::vector<RowContent> rows_from_json(const Json& json) {
    if (!json.is_array()) throw InvalidArgument("expected a list");
    std::vector<RowContent> rows;
    rows.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        // A bad element names its index, e.g. "[0]: expected an object".
        rows.push_back(within("[" + std::to_string(i) + "]", [&] { return row_content_from_json(json[i]); }));
    }
    return rows;
}

}  // namespace nodeward::channel
