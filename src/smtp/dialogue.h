#pragma once
// The SMTP conversation of one mail: greeting, EHLO/HELO, STARTTLS, AUTH, envelope, DATA,
// QUIT. Throws smtp::Failure at the first step that fails.

#include "config/data_classes.h"
#include "smtp/connection.h"

#include <string>

namespace nodeward::smtp {

// Delivers `message` (CRLF line ends, not yet dot-stuffed) with the envelope of the settings.
// The settings must have passed the completeness check.
void run_dialogue(Connection& connection, const SmtpConnection& settings,
                  const std::string& message);

}  // namespace nodeward::smtp
