#pragma once
// Failures of control-channel calls. Every call failure is a ChannelError; callers that care
// tell the kinds apart by type.

#include <stdexcept>
#include <string>

namespace nodeward::channel {

struct ChannelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Nothing listens at the endpoint, or the connect did not finish in time.
struct ConnectError : ChannelError {
    using ChannelError::ChannelError;
};

// No response within the call's time limit.
struct TimeoutError : ChannelError {
    using ChannelError::ChannelError;
};

// The peer's connection has ended (also raised when notifying a client that has gone).
struct EndOfStream : ChannelError {
    using ChannelError::ChannelError;
};

// The operation ran on the other side and failed there; what() is the error message.
struct RemoteError : ChannelError {
    RemoteError(int code, const std::string& message) : ChannelError(message), code(code) {}
    int code;
};

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int OPERATION_FAILED = -32000;

}  // namespace nodeward::channel
