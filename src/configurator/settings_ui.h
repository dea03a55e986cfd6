#pragma once
// The settings dialog: the system-wide calling AE title and the mail settings, with a test mail
// that runs in the background. The mail password is never shown; the settings it produces carry
// a password token, either the stored one (password left untouched) or a new one.

#include "config/data_classes.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLineEdit;
class QWidget;

namespace Ui {
class SettingsDialog;
}

namespace nodeward::configurator {

class BackgroundCalls;

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // Sends a test mail and waits for it; no value when it was sent, else the failure text.
    // Runs on a worker thread.
    using SendTestMail = std::function<std::optional<std::string>(const SmtpConnection&)>;

    SettingsDialog(QWidget* parent, const std::string& calling_aet, const SmtpConnection& smtp,
                   BackgroundCalls& calls, SendTestMail send_test_mail);
    ~SettingsDialog() override;

    std::string calling_aet() const;
    // The mail settings as they stand. No value when a new password cannot be made into a token
    // (no password key); the reason is then among problems().
    std::optional<SmtpConnection> smtp_connection() const;

    bool is_valid() const { return problems_.isEmpty(); }
    const QStringList& problems() const { return problems_; }
    bool test_mail_running() const { return test_mail_running_; }

signals:
    // The shown outcome of a finished test mail.
    void test_mail_finished(const QString& outcome);

private:
    void validate();
    void mark(QWidget* widget, const std::optional<std::string>& problem);
    void encryption_chosen(int encryption);
    void start_test_mail();
    std::vector<std::string> receivers() const;

    std::unique_ptr<Ui::SettingsDialog> ui_;
    BackgroundCalls& calls_;
    SendTestMail send_test_mail_;
    std::string stored_password_token_;
    bool password_edited_ = false;
    bool test_mail_running_ = false;
    QStringList problems_;
};

// Whether a password typed now can be made into a token (a password key is in place).
bool password_protection_available();

// The port that goes with an encryption mode: 25 none, 587 STARTTLS, 465 TLS.
int proposed_mail_port(int encryption);

}  // namespace nodeward::configurator
