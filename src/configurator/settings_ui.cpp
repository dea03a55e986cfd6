/*
 * Builds the settings dialog from a calling AE title and an SmtpConnection, checks its fields
 * again on every edit, and turns the fields back into settings when asked. Each edit, toggle or
 * list change runs validate. It rebuilds problems_ from the checks in validation.h, marks each
 * widget, and enables OK and the test-mail button only while problems_ is empty. The password is
 * never filled in: smtp_connection keeps stored_password_token_ unless the user typed in the
 * password field, and in that case it encrypts the new text or clears the token. The test mail
 * runs through BackgroundCalls, and test_mail_running_ blocks a second start until the completion
 * callback has run.
 */
#include "configurator/settings_ui.h"

#include "configurator/background_calls.h"
#include "configurator/field_marking.h"
#include "configurator/validation.h"
#include "encryption.h"
#include "ui_settings_ui.h"

#include <QListWidgetItem>
#include <QPushButton>

namespace nodeward::configurator {

namespace {

// Hands the field text to the validation functions, which take it as a std::string_view.
std::string text_of(const QLineEdit* edit) { return edit->text().toStdString(); }


// Shown in two places when encrypt cannot make a token: as the password field's problem in
// validate, and in the test-mail label when smtp_connection returns no value.
const char* NO_KEY_TEXT =
    "The new password cannot be protected because no password key is available. Set "
    "NODEWARD_PASSWORD_KEY or make password.key in the service's data folder readable, then "
    "enter the password again.";

}  // namespace

// Encrypts an empty text as a probe and throws the token away. Empty text is valid UTF-8, so no
// value here means there is no key, or that the random generator failed.
bool password_protection_available() { return encrypt(std::string_view{}).has_value(); }

// Maps the encryption combo index to its usual port. Any index other than 1 or 2, including 0 and
// out-of-range values, gives 25.
int proposed_mail_port(int encryption) {
    switch (encryption) {
    case 1:
        return 587;
    case 2:
        return 465;
    default:
        return 25;
    }
}

SettingsDialog::SettingsDialog(QWidget* parent, const std::string& calling_aet, const SmtpConnection& smtp,
                               BackgroundCalls& calls, SendTestMail send_test_mail)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SettingsDialog>()),
      calls_(calls),
      send_test_mail_(std::move(send_test_mail)),
      stored_password_token_(smtp.password) {
    ui_->setupUi(this);
    ui_->calling_aet_edit->setText(QString::fromStdString(calling_aet));
    ui_->mail_enabled_check->setChecked(smtp.enabled);
    ui_->server_edit->setText(QString::fromStdString(smtp.server));
    // A port of 0 or below shows as an empty field, which validate then reports as required while
    // mail is on.
    ui_->mail_port_edit->setText(smtp.port > 0 ? QString::number(smtp.port) : QString());
    // An encryption value outside 0..2 falls back to index 0.
    ui_->encryption_combo->setCurrentIndex(smtp.encryption >= 0 && smtp.encryption <= 2 ? smtp.encryption : 0);
    ui_->sender_edit->setText(QString::fromStdString(smtp.email));
    ui_->user_edit->setText(QString::fromStdString(smtp.user));
    // The placeholder only says whether a token is stored; the password text is never put into the
    // field.
    ui_->password_edit->setPlaceholderText(smtp.password.empty() ? QStringLiteral("no password stored")
                                                                 : QStringLiteral("stored password (unchanged)"));
    for (const std::string& receiver : smtp.receiver) {
        auto* item = new QListWidgetItem(QString::fromStdString(receiver), ui_->receiver_list);
        // Each row can be edited in place; those edits arrive through itemChanged and run
        // validate.
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }

    for (QLineEdit* edit : {ui_->calling_aet_edit, ui_->server_edit, ui_->mail_port_edit, ui_->sender_edit,
                            ui_->user_edit, ui_->password_edit}) {
        connect(edit, &QLineEdit::textChanged, this, &SettingsDialog::validate);
    }
    // textEdited fires only on user input, not on setText, so this flag marks a typed password.
    // Once set it stays set even if the field is emptied again, and an emptied field then drops
    // the stored token.
    connect(ui_->password_edit, &QLineEdit::textEdited, this, [this] { password_edited_ = true; });
    connect(ui_->mail_enabled_check, &QCheckBox::toggled, this, &SettingsDialog::validate);
    // Connected after the initial index is set, so opening the dialog never changes the port.
    connect(ui_->encryption_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::encryption_chosen);
    connect(ui_->receiver_list, &QListWidget::itemChanged, this, &SettingsDialog::validate);
    connect(ui_->add_receiver_button, &QPushButton::clicked, this, [this] {
        // A new row starts empty and opens for editing. Until an address is typed, receivers skips
        // it as blank.
        auto* item = new QListWidgetItem(QString(), ui_->receiver_list);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        ui_->receiver_list->setCurrentItem(item);
        ui_->receiver_list->editItem(item);
        validate();
    });
    connect(ui_->remove_receiver_button, &QPushButton::clicked, this, [this] {
        // validate is called directly afterwards, so the receivers are counted again after the
        // deletion.
        qDeleteAll(ui_->receiver_list->selectedItems());
        validate();
    });
    connect(ui_->test_mail_button, &QPushButton::clicked, this, &SettingsDialog::start_test_mail);
    connect(ui_->button_box, &QDialogButtonBox::accepted, this, [this] {
        // accept is reached only while problems_ is empty, whatever triggered the accepted signal.
        if (is_valid()) {
            accept();
        }
    });
    connect(ui_->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A first pass fills problems_ and sets the button states for the loaded values.
    validate();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::encryption_chosen(int encryption) {
    // A port of one's own is kept; one of the usual three follows the encryption.
    const auto port = parse_port(text_of(ui_->mail_port_edit));
    // A port that does not parse, or that is one of the three proposals, is replaced. For example,
    // 587 becomes 465 when TLS is chosen, while 2525 stays.
    if (!port || *port == 25 || *port == 587 || *port == 465) {
        ui_->mail_port_edit->setText(QString::number(proposed_mail_port(encryption)));
    }
    validate();
}

std::vector<std::string> SettingsDialog::receivers() const {
    std::vector<std::string> list;
    for (int row = 0; row < ui_->receiver_list->count(); ++row) {
        // Rows are trimmed and blank rows are dropped, so an empty row left by the add button
        // never counts as a receiver.
        std::string address = trimmed(ui_->receiver_list->item(row)->text().toStdString());
        if (!address.empty()) {
            list.push_back(std::move(address));
        }
    }
    return list;
}

void SettingsDialog::mark(QWidget* widget, const std::optional<std::string>& problem) {
    mark_field(widget, problem, problems_);
}

void SettingsDialog::validate() {
    // problems_ is rebuilt from scratch on each pass and filled only through mark.
    problems_.clear();
    auto aet_problem = check_ae_title(text_of(ui_->calling_aet_edit));
    if (aet_problem) {
        *aet_problem = "System-wide calling AE title: " + *aet_problem;
    }
    mark(ui_->calling_aet_edit, aet_problem);

    // Switched-off mail settings are kept as they are; they are checked once mail is on.
    const bool mail_on = ui_->mail_enabled_check->isChecked();
    // Drops mail-field problems while mail is off, so an incomplete mail setup does not block
    // saving the AE title. While mail is on, the field name becomes a prefix, e.g. "Mail port: The
    // port is required.".
    auto when_on = [mail_on](std::optional<std::string> problem, const char* field) -> std::optional<std::string> {
        if (!mail_on || !problem) {
            return std::nullopt;
        }
        return std::string(field) + ": " + *problem;
    };
    mark(ui_->server_edit, when_on(check_host(text_of(ui_->server_edit)), "Mail server"));
    mark(ui_->mail_port_edit, when_on(check_port(text_of(ui_->mail_port_edit)), "Mail port"));
    mark(ui_->sender_edit, when_on(check_mail_address(text_of(ui_->sender_edit)), "Sender address"));

    std::optional<std::string> receiver_problem;
    const auto list = receivers();
    // An empty list is one problem. Otherwise only the first bad address is reported, because the
    // loop stops there.
    if (list.empty()) {
        receiver_problem = "At least one receiver is required.";
    }
    for (const std::string& address : list) {
        if (auto problem = check_mail_address(address)) {
            receiver_problem = "'" + address + "': " + *problem;
            break;
        }
    }
    mark(ui_->receiver_list, when_on(receiver_problem, "Receivers"));

    std::optional<std::string> password_problem;
    // Only a typed, non-empty password needs a key. An untouched field keeps the stored token and
    // an emptied one just drops it, so neither is checked. Unlike the mail fields, this check
    // applies even while mail is off.
    if (password_edited_ && !ui_->password_edit->text().isEmpty() && !password_protection_available()) {
        password_problem = NO_KEY_TEXT;
    }
    mark(ui_->password_edit, password_problem);

    ui_->problem_label->setText(problems_.join(QLatin1Char('\n')));
    ui_->button_box->button(QDialogButtonBox::Ok)->setEnabled(is_valid());
    // The test button also stays off while a test mail is running, even when everything is valid.
    ui_->test_mail_button->setEnabled(is_valid() && !test_mail_running_);
}

std::string SettingsDialog::calling_aet() const { return text_of(ui_->calling_aet_edit); }

std::optional<SmtpConnection> SettingsDialog::smtp_connection() const {
    // Starting from the stored token lets an untouched password field keep the saved password.
    std::string password_token = stored_password_token_;
    if (password_edited_) {
        const QString password = ui_->password_edit->text();
        if (password.isEmpty()) {
            password_token.clear();
        } else {
            auto token = encrypt(password.toStdString());
            if (!token) {
                // When the typed password cannot be encrypted, no settings are returned, rather
                // than settings without that password.
                return std::nullopt;
            }
            password_token = std::move(*token);
        }
    }
    // Server and sender are trimmed and the user name is not. A port that does not parse becomes
    // 0, and the receivers are the trimmed, non-blank rows.
    return SmtpConnection(ui_->mail_enabled_check->isChecked(), trimmed(text_of(ui_->server_edit)),
                          parse_port(text_of(ui_->mail_port_edit)).value_or(0), trimmed(text_of(ui_->sender_edit)),
                          text_of(ui_->user_edit), std::move(password_token), receivers(),
                          ui_->encryption_combo->currentIndex());
}

void SettingsDialog::start_test_mail() {
    // Repeats the button's enable rule, so a direct call cannot start a second test or send
    // settings that are not valid.
    if (test_mail_running_ || !is_valid()) {
        return;
    }
    auto settings = smtp_connection();
    if (!settings) {
        // Since is_valid passed, no value here means a typed password could not be made into a
        // token, so the key message is shown and nothing is sent.
        ui_->test_mail_label->setText(QString::fromLatin1(NO_KEY_TEXT));
        return;
    }
    test_mail_running_ = true;
    ui_->test_mail_button->setEnabled(false);
    ui_->test_mail_progress->setVisible(true);
    ui_->test_mail_label->setStyleSheet(QString());
    ui_->test_mail_label->setText(QStringLiteral("Sending the test mail…"));

    // The worker writes the send result into this shared slot and the completion callback reads
    // it. The worker itself returns an empty string because the result travels through the slot
    // instead.
    auto result = std::make_shared<std::optional<std::string>>();
    calls_.run(
        this,
        [send = send_test_mail_, smtp = std::move(*settings), result] {
            *result = send(smtp);
            return std::string();
        },
        [this, result](const CallOutcome& outcome) {
            test_mail_running_ = false;
            ui_->test_mail_progress->setVisible(false);
            QString shown;
            bool sent = false;
            // outcome.ok is false when the background call itself failed, which is a different
            // case from the mail not being sent. An empty result means sent; any text is the
            // reason it was not.
            if (!outcome.ok) {
                shown = QStringLiteral("The test mail could not be requested from the service: %1")
                            .arg(QString::fromStdString(outcome.text));
            } else if (!*result) {
                sent = true;
                shown = QStringLiteral("Test mail sent.");
            } else {
                shown = QStringLiteral("Test mail not sent: %1").arg(QString::fromStdString(**result));
            }
            ui_->test_mail_label->setStyleSheet(sent ? QStringLiteral("color: #2e7d32;")
                                                     : QStringLiteral("color: #c0392b;"));
            ui_->test_mail_label->setText(shown);
            // Runs validate again, which re-enables the test button now that test_mail_running_ is
            // false.
            validate();
            emit test_mail_finished(shown);
        });
}

}  // namespace nodeward::configurator
