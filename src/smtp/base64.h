#pragma once
// Standard base64 (RFC 4648, section 4) for SMTP AUTH and encoded header words.

#include "base64url.h"

#include <string>
#include <string_view>

namespace nodeward::smtp {

inline std::string base64(std::string_view bytes) {
    std::string text = base64url_encode(bytes);
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return text;
}

}  // namespace nodeward::smtp
