#pragma once
// URL-safe base64 with padding (RFC 4648, section 5), as Fernet keys and tokens use it.

#include <optional>
#include <string>
#include <string_view>

namespace nodeward {

std::string base64url_encode(std::string_view bytes);
// No value unless text is canonical padded URL-safe base64 (no other characters, no blanks).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace nodeward
