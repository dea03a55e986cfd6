#pragma once
// Records as they cross the control channel. Decoding is strict: a missing member or one of the
// wrong type throws InvalidArgument naming it.

#include "config/data_classes.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace nodeward::channel {

using Json = nlohmann::ordered_json;

struct InvalidArgument : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

Json to_json(const DicomNode& node);
Json to_json(const SmtpConnection& connection);
Json to_json(const RowContent& row);
Json to_json(const std::vector<RowContent>& rows);

DicomNode dicom_node_from_json(const Json& json);
SmtpConnection smtp_connection_from_json(const Json& json);
RowContent row_content_from_json(const Json& json);
std::vector<RowContent> rows_from_json(const Json& json);
NodeStatus node_status_from_json(const Json& json);

// The message of a decoding failure of a value found under `field`, naming the field path
// ("node" + "port: missing" gives "node.port: missing").
std::string qualify(const std::string& field, const std::string& message);

// Runs decode; a failure names `field` in front of what the nested decoder named.
template <typename Decode>
auto within(const std::string& field, Decode decode) {
    try {
        return decode();
    } catch (const InvalidArgument& failure) {
        throw InvalidArgument(qualify(field, failure.what()));
    }
}


}  // namespace nodeward::channel
