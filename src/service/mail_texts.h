#pragma once
// Texts shared by every mail the service sends: the status mails and the test mail.

#include <string_view>

namespace nodeward {

// The last line of every mail body. UTF-8: the first character is the copyright sign.
inline constexpr std::string_view MAIL_SIGNATURE = "\xC2\xA9 Brenvald https://brenvald.example";

}  // namespace nodeward
