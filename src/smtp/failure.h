#pragma once
// How an SMTP attempt failed: the kind decides the text the sender reports.

#include <stdexcept>
#include <string>

namespace nodeward::smtp {

enum class FailureKind {
    no_service,       // greeting other than 220
    hello_refused,    // neither EHLO nor HELO accepted
    login_refused,    // AUTH refused
    closed,           // the server closed the connection
    sender_refused,   // MAIL FROM refused
    all_recipients_refused,
    other,            // everything else; `what()` describes it
};

class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    FailureKind kind() const { return kind_; }

private:
    FailureKind kind_;
};

}  // namespace nodeward::smtp
