#pragma once
// The mail sender: the only place that speaks SMTP.

#include "config/data_classes.h"

#include <optional>
#include <string>

namespace nodeward {

// Sends one plain-text mail to every receiver of the settings. No value on success, otherwise
// the failure text, which has already been logged. Never throws; the whole dialogue is bounded
// by 60 seconds. Safe on several threads at once.
std::optional<std::string> send_mail(const std::string& subject, const std::string& contents,
                                     const SmtpConnection& smtp_settings,
                                     bool send_with_priority = false);

}  // namespace nodeward
