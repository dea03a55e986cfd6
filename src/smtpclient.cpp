/*
 * Wraps the SMTP parts into one call that returns a report text instead of throwing.
 * send_mail_within checks the settings with missing_setting and the addresses with
 * check_addresses, then builds the message. It runs the dialogue on a Connection whose deadline is
 * the call time plus limit. Exceptions are caught, mapped through failure_text, logged as errors
 * and returned; a missing setting is logged only as info. send_mail fixes the limit to
 * MAIL_TIME_LIMIT.
 */
#include "smtpclient.h"

#include "logger.h"
#include "smtp/connection.h"
#include "smtp/dialogue.h"
#include "smtp/failure.h"
#include "smtp/message.h"
#include "smtp/sender.h"

#include <exception>

namespace nodeward {

namespace smtp {

namespace {

// Each kind except other yields a fixed text and drops description; only other shows it, so "port
// 70000 is out of range" becomes "Sending mail failed: unhandled exception: port 70000 is out of
// range".
std::string failure_text(FailureKind kind, const std::string& description) {
    switch (kind) {
        case FailureKind::no_service:
            return "Sending mail failed: Could not connect to server";
        case FailureKind::hello_refused:
            return "Sending mail failed: Server did not reply to HELO greeting";
        case FailureKind::login_refused:
            return "Sending mail failed: Server did not accept username / password combination";
        case FailureKind::closed:
            return "Sending mail failed: Server closed connection unexpectedly";
        case FailureKind::sender_refused:
            return "Sending mail failed: Server did not accept sending mail address";
        case FailureKind::all_recipients_refused:
            return "Sending mail failed: Server rejected sending mails to recipients";
        case FailureKind::other:
            break;
    }
    return "Sending mail failed: unhandled exception: " + description;
}

// Runs before any network work, so a control character in the sender or in any receiver stops the
// attempt without connecting; the first bad address found is reported.
void check_addresses(const SmtpConnection& settings) {
    if (auto problem = address_problem(settings.email)) throw Failure(FailureKind::other, *problem);
    for (const auto& receiver : settings.receiver) {
        if (auto problem = address_problem(receiver)) throw Failure(FailureKind::other, *problem);
    }
}

}  // namespace

// Fields are tested in a fixed order and only the first missing name is returned. receiver counts
// as missing when the list is empty or its first entry is empty; later empty entries pass.
std::optional<std::string> missing_setting(const SmtpConnection& smtp_settings) {
    if (!smtp_settings.enabled) return "enabled";
    if (smtp_settings.server.empty()) return "server";
    // Only zero is rejected here; other out-of-range ports are left to run_dialogue.
    if (smtp_settings.port == 0) return "port";
    if (smtp_settings.email.empty()) return "email";
    if (smtp_settings.receiver.empty() || smtp_settings.receiver.front().empty()) return "receiver";
    return std::nullopt;
}

std::optional<std::string> send_mail_within(const std::string& subject,
                                            const std::string& contents,
                                            const SmtpConnection& smtp_settings,
                                            bool send_with_priority,
                                            std::chrono::milliseconds limit) {
    std::string text;
    try {
        if (const auto missing = missing_setting(smtp_settings)) {
            text = "No Email was sent! " + *missing + " missing";
            logger::info(text);
            return text;
        }
        check_addresses(smtp_settings);
        const std::string message = build_message(subject, contents, smtp_settings.email,
                                                  smtp_settings.receiver, send_with_priority);
        // The connection gets an absolute deadline, the current time plus limit, computed just
        // before it is used.
        Connection connection(std::chrono::steady_clock::now() + limit);
        run_dialogue(connection, smtp_settings, message);
        return std::nullopt;
    } catch (const Failure& failure) {
        text = failure_text(failure.kind(), failure.what());
    } catch (const std::exception& error) {
        text = failure_text(FailureKind::other, error.what());
    } catch (...) {
        // Exceptions of any type end up as a logged report, so nothing reaches the caller.
        text = failure_text(FailureKind::other, "unknown error");
    }
    logger::error(text);
    return text;
}

}  // namespace smtp

std::optional<std::string> send_mail(const std::string& subject, const std::string& contents,
                                     const SmtpConnection& smtp_settings,
                                     bool send_with_priority) {
    return smtp::send_mail_within(subject, contents, smtp_settings, send_with_priority,
                                  smtp::MAIL_TIME_LIMIT);
}

}  // namespace nodeward
