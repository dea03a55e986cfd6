#pragma once
// Client end of the control channel: one TCP connection, blocking calls with a time limit, and
// one reader thread that hands responses to their callers and notifications to a handler.
// Calls from several threads on one client are safe.

#include "channel/errors.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nodeward::channel {

using Json = nlohmann::ordered_json;

inline constexpr const char* CONTROL_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_CONTROL_PORT = 55028;
inline constexpr std::chrono::milliseconds DEFAULT_CALL_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10'000};

// NODEWARD_CONTROL_PORT when set to a valid port, else 55028.
std::uint16_t control_port();

class Client {
public:
    // Called on the reader thread. A handler must not call() this client (that throws
    // ChannelError: the answer could never be read); hand the work to another thread instead.
    using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;
    using DisconnectHandler = std::function<void()>;

    // Throws ConnectError (with the system's description) when the connect fails or times out.
    static std::unique_ptr<Client> connect(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT);

    virtual ~Client() = default;

    // Sends one request and waits for its response. Returns the "result" member; throws
    // RemoteError, TimeoutError, EndOfStream or ChannelError.
    virtual Json call(std::string_view method, Json params = Json::object(),
                      std::chrono::milliseconds timeout = DEFAULT_CALL_TIMEOUT) = 0;

    virtual void set_notification_handler(NotificationHandler handler) = 0;
    // Called once when the connection ends (peer gone or close()); when it has already ended
    // unreported, at once on the calling thread. Destroying the client calls neither handler.
    virtual void set_disconnect_handler(DisconnectHandler handler) = 0;
    virtual bool is_open() const = 0;
    // Ends the connection; pending and later calls fail with EndOfStream.
    virtual void close() = 0;
};

// A fresh connection to the service's control channel (127.0.0.1, control_port()).
std::unique_ptr<Client> get_service_connection();

}  // namespace nodeward::channel
