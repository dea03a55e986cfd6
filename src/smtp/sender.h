#pragma once
// send_mail with the time limit given from outside, so that tests need not wait a minute.

#include "config/data_classes.h"

#include <chrono>
#include <optional>
#include <string>

namespace nodeward::smtp {

inline constexpr std::chrono::milliseconds MAIL_TIME_LIMIT{60000};

// The first setting that send_mail needs and finds missing, in record field order.
std::optional<std::string> missing_setting(const SmtpConnection& smtp_settings);

std::optional<std::string> send_mail_within(const std::string& subject,
                                            const std::string& contents,
                                            const SmtpConnection& smtp_settings,
                                            bool send_with_priority,
                                            std::chrono::milliseconds limit);

}  // namespace nodeward::smtp
