#pragma once
// The channel's messages: one JSON-RPC 2.0 object per line, shared by client and server.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nodeward::channel {

using Json = nlohmann::ordered_json;

// Longest request line the server accepts (without its "\n").
inline constexpr std::size_t MAX_REQUEST_BYTES = 1024 * 1024;
// Answers may carry long lists, so the client accepts more.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;

// One message as it goes on the wire, "\n" included. Text that is not valid UTF-8 is replaced
// rather than failing the message.
std::string to_line(const Json& message);

Json make_request(std::int64_t id, std::string_view method, const Json& params);
Json make_notification(std::string_view method);
Json make_result(const Json& id, const Json& result);
Json make_error(const Json& id, int code, std::string_view message);

// Parses one line; a value that is not JSON yields a discarded value (is_discarded()).
Json parse_line(std::string_view line);

}  // namespace nodeward::channel
