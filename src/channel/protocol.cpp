/*
 * Builds and parses the JSON-RPC 2.0 objects of the channel, each sent as one compact JSON text
 * per line.
 */
#include "channel/protocol.h"

namespace nodeward::channel {

std::string to_line(const Json& message) {
    // Indent -1 gives one line, and JSON escapes control characters, so a newline inside a value
    // can never split the frame.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

Json make_request(std::int64_t id, std::string_view method, const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// A notification carries neither id nor params.
Json make_notification(std::string_view method) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}};
}

Json make_result(const Json& id, const Json& result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

Json make_error(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

Json parse_line(std::string_view line) {
    // With exceptions off, bad input gives a discarded value instead of throwing.
    return Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace nodeward::channel
