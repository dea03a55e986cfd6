/*
 * Turns each typed call into a request on the shared Client. The request carries the operation
 * name and, where needed, a JSON object of named arguments, with records encoded by to_json and
 * statuses sent as their integer values. Calls that return nothing ignore the answer. Record
 * answers are decoded inside decode_answer, and text answers are type-checked here. Anything
 * client_.call itself throws passes through unchanged, because only the decoding step is wrapped.
 */
#include "channel/service_proxy.h"

#include "channel/records_json.h"

namespace nodeward::channel {
namespace {

// An answer that does not decode is the channel's failure, not the caller's argument.
template <typename Decode>
auto decode_answer(const char* operation, Decode decode) {
    // Only the decoder runs inside the try, so only an InvalidArgument raised while decoding
    // becomes a ChannelError. Other exceptions leave as they are. The return type is whatever
    // decode returns, e.g. DicomNode for get_dicom_node.
    try {
        return decode();
    } catch (const InvalidArgument& failure) {
        throw ChannelError(std::string("malformed answer to ") + operation + ": " + failure.what());
    }
}

}  // namespace

void ServiceProxy::register_on_status_changed_callback() {
    client_.call("register_on_status_changed_callback");
}

void ServiceProxy::update_dicom_node_status(const std::string& node_id, NodeStatus new_status) {
    // The status travels as its plain integer, e.g. STATE_UNAVAILABLE as 2.
    client_.call("update_dicom_node_status",
                 Json{{"node_id", node_id}, {"new_status", static_cast<int>(new_status)}});
}

void ServiceProxy::add_dicom_node(const DicomNode& node) {
    client_.call("add_dicom_node", Json{{"node", to_json(node)}});
}

void ServiceProxy::reset_all_node_status() { client_.call("reset_all_node_status"); }

void ServiceProxy::check_all_nodes_once() { client_.call("check_all_nodes_once"); }

void ServiceProxy::update_dicom_node(const DicomNode& node) {
    client_.call("update_dicom_node", Json{{"node", to_json(node)}});
}

DicomNode ServiceProxy::get_dicom_node(int row) {
    const Json answer = client_.call("get_dicom_node", Json{{"row", row}});
    // A node that does not decode becomes a ChannelError whose message starts with "malformed
    // answer to get_dicom_node: ".
    return decode_answer("get_dicom_node", [&] { return dicom_node_from_json(answer); });
}

void ServiceProxy::remove_dicom_node(const std::string& node_uid) {
    client_.call("remove_dicom_node", Json{{"node_uid", node_uid}});
}

std::vector<RowContent> ServiceProxy::get_all_dicom_nodes() {
    const Json answer = client_.call("get_all_dicom_nodes");
    return decode_answer("get_all_dicom_nodes", [&] { return rows_from_json(answer); });
}

std::string ServiceProxy::get_calling_aet() {
    const Json answer = client_.call("get_calling_aet");
    // A plain string needs no record decoder, so the type is checked here. A number, object or
    // null answer counts as a channel failure, not the caller's.
    if (!answer.is_string()) throw ChannelError("malformed answer to get_calling_aet: expected text");
    return answer.get<std::string>();
}

void ServiceProxy::update_calling_aet(const std::string& new_aet) {
    client_.call("update_calling_aet", Json{{"new_aet", new_aet}});
}

void ServiceProxy::update_smtp_connection(const SmtpConnection& new_smtp) {
    client_.call("update_smtp_connection", Json{{"new_smtp", to_json(new_smtp)}});
}

SmtpConnection ServiceProxy::get_smtp_connection() {
    const Json answer = client_.call("get_smtp_connection");
    return decode_answer("get_smtp_connection", [&] { return smtp_connection_from_json(answer); });
}

void ServiceProxy::check_dicom_node_once(const DicomNode& node) {
    client_.call("check_dicom_node_once", Json{{"node", to_json(node)}});
}

void ServiceProxy::send_test_email(const SmtpConnection& smtp_settings) {
    client_.call("send_test_email", Json{{"smtp_settings", to_json(smtp_settings)}});
}

std::optional<std::string> ServiceProxy::get_test_mail_error() {
    const Json answer = client_.call("get_test_mail_error");
    // A null answer maps to an empty optional. Any other non-text answer is a ChannelError.
    if (answer.is_null()) return std::nullopt;
    if (!answer.is_string()) throw ChannelError("malformed answer to get_test_mail_error: expected text or null");
    return answer.get<std::string>();
}

}  // namespace nodeward::channel
