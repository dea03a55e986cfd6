/*
 * Registers each configuration-service operation on the control-channel server under its own name.
 * Each handler turns the channel's named parameters into typed arguments and turns the result into
 * JSON. Operations with no result are wrapped by the nothing helper, so they answer with JSON
 * null. The handlers keep a reference to the service, so the service must outlive the server's
 * serving.
 */
#include "service/configuration_service_channel.h"

#include "channel/service_proxy.h"

namespace nodeward {

using channel::Caller;
using channel::Json;
using channel::Params;

void publish_configuration_service(channel::Server& server, ConfigurationService& service) {
    // nothing takes a handler that returns void and gives back a handler that runs a copy of it
    // and then answers null.
    const auto nothing = [](auto&& action) {
        return [action](const Params& params, const Caller& caller) -> Json {
            action(params, caller);
            return nullptr;
        };
    };

    // Each registration replaces the previous client's callback. The callback captures this
    // caller's handle and sends ON_STATUS_CHANGED as a one-way notification to that caller.
    server.add_operation("register_on_status_changed_callback", nothing([&service](const Params&, const Caller& caller) {
        service.register_on_status_changed_callback(
            [handle = caller.handle()] { handle.notify(channel::ON_STATUS_CHANGED); });
    }));
    server.add_operation("update_dicom_node_status", nothing([&service](const Params& p, const Caller&) {
        // The parameter names are part of the wire contract, so clients must send exactly node_id
        // and new_status.
        service.update_dicom_node_status(p.text("node_id"), p.status("new_status"));
    }));
    server.add_operation("add_dicom_node", nothing([&service](const Params& p, const Caller&) {
        service.add_dicom_node(p.node("node"));
    }));
    server.add_operation("reset_all_node_status", nothing([&service](const Params&, const Caller&) {
        service.reset_all_node_status();
    }));
    server.add_operation("check_all_nodes_once", nothing([&service](const Params&, const Caller&) {
        service.check_all_nodes_once();
    }));
    server.add_operation("update_dicom_node", nothing([&service](const Params& p, const Caller&) {
        service.update_dicom_node(p.node("node"));
    }));
    server.add_operation("get_dicom_node", [&service](const Params& p, const Caller&) -> Json {
        // The row arrives as an integer and may be negative. A row outside the list makes
        // get_dicom_node throw std::out_of_range inside this handler.
        return channel::to_json(service.get_dicom_node(p.integer("row")));
    });
    server.add_operation("remove_dicom_node", nothing([&service](const Params& p, const Caller&) {
        service.remove_dicom_node(p.text("node_uid"));
    }));
    server.add_operation("get_all_dicom_nodes", [&service](const Params&, const Caller&) -> Json {
        return channel::to_json(service.get_all_dicom_nodes());
    });
    server.add_operation("get_calling_aet", [&service](const Params&, const Caller&) -> Json {
        // The AE title string converts to JSON directly; nodes, row lists and SMTP settings go
        // through channel::to_json.
        return service.get_calling_aet();
    });
    server.add_operation("update_calling_aet", nothing([&service](const Params& p, const Caller&) {
        service.update_calling_aet(p.text("new_aet"));
    }));
    server.add_operation("update_smtp_connection", nothing([&service](const Params& p, const Caller&) {
        service.update_smtp_connection(p.smtp("new_smtp"));
    }));
    server.add_operation("get_smtp_connection", [&service](const Params&, const Caller&) -> Json {
        return channel::to_json(service.get_smtp_connection());
    });
    server.add_operation("check_dicom_node_once", nothing([&service](const Params& p, const Caller&) {
        service.check_dicom_node_once(p.node("node"));
    }));
    server.add_operation("send_test_email", nothing([&service](const Params& p, const Caller&) {
        // This connection's handler is blocked until the mail attempt finishes. The outcome is
        // fetched separately with get_test_mail_error.
        service.send_test_email(p.smtp("smtp_settings"));
    }));
    server.add_operation("get_test_mail_error", [&service](const Params&, const Caller&) -> Json {
        const auto error = service.get_test_mail_error();
        // A stored error is sent as a string. When none is stored, including before any test mail
        // was sent, null is sent.
        return error ? Json(*error) : Json(nullptr);
    });
}

}  // namespace nodeward
