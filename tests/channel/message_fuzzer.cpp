// libFuzzer target: one incoming line through the decoding a request or an answer goes through.
// Every input must end in a value or an InvalidArgument, never in a crash or another exception.

#include "channel/protocol.h"
#include "channel/records_json.h"
#include "channel/server.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace nodeward::channel;

namespace {

template <typename Decode>
void try_decode(Decode decode) {
    try {
        decode();
    } catch (const InvalidArgument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json message = parse_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message.is_object()) return 0;
    (void)to_line(message);

    const auto params_member = message.find("params");
    const Json params = params_member != message.end() && params_member->is_object() ? *params_member : Json::object();
    const Params p(params);
    try_decode([&] { return p.text("node_id"); });
    try_decode([&] { return p.integer("row"); });
    try_decode([&] { return p.status("new_status"); });
    try_decode([&] { return p.node("node"); });
    try_decode([&] { return p.smtp("new_smtp"); });

    const auto result = message.find("result");
    if (result != message.end()) {
        try_decode([&] { return rows_from_json(*result); });
        try_decode([&] { return dicom_node_from_json(*result); });
        try_decode([&] { return smtp_connection_from_json(*result); });
    }
    return 0;
}
