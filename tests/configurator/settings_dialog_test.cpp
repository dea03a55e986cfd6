/*
 * Tests the settings dialog on its own, with no window or service. Each dialog is built from a
 * calling AE title, stored mail settings, a BackgroundCalls runner and a SendTestMail function.
 * SetUp installs a fresh password key and stores "old secret" as a token, so tests can tell a kept
 * token apart from a newly typed password. Results are read through smtp_connection(), is_valid()
 * and problems(). Test-mail functions that block on a mutex and condition variable hold the
 * background call open, so the dialog can be inspected while a mail is on its way.
 */
#include "configurator/background_calls.h"
#include "configurator/settings_ui.h"
#include "encryption.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>

namespace nodeward::configurator {
namespace {

SmtpConnection stored_settings(const std::string& token) {
    return SmtpConnection(true, "mail.example.org", 587, "nodeward@example.org", "monitor", token,
                          {"admin@example.org", "oncall@example.org"}, 1);
}

class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(password_key::use(password_key::generate()));
        stored_token = encrypt(std::string_view("old secret")).value();
    }
    // One test installs an empty key, so a new key is put back for the tests that follow.
    void TearDown() override { password_key::use(password_key::generate()); }

    template <class Widget>
    Widget* child(SettingsDialog& dialog, const char* name) {
        auto* found = dialog.findChild<Widget*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Clears the field and types through key events, as a user would, so handlers that react only
    // to typing see the change. An empty text leaves the field cleared.
    void type_into(SettingsDialog& dialog, const char* name, const QString& text) {
        QLineEdit* line = child<QLineEdit>(dialog, name);
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Backspace);
        QTest::keyClicks(line, text);
    }

    std::string stored_token;
    // Shared by every dialog in a test; the closing test waits on it after its dialog is gone.
    BackgroundCalls calls;
    // An empty optional means the mail was sent; see the "Test mail sent." case below.
    SettingsDialog::SendTestMail no_mail = [](const SmtpConnection&) { return std::optional<std::string>(); };
};

TEST_F(SettingsDialogTest, UntouchedPasswordKeepsTheStoredTokenAndIsNeverShown) {
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, no_mail);
    // The stored token is never put into the field, which starts empty and masked.
    EXPECT_TRUE(child<QLineEdit>(dialog, "password_edit")->text().isEmpty());
    EXPECT_EQ(child<QLineEdit>(dialog, "password_edit")->echoMode(), QLineEdit::Password);

    type_into(dialog, "user_edit", "other");
    const auto smtp = dialog.smtp_connection();
    ASSERT_TRUE(smtp);
    // Editing another field leaves the password untouched, so the stored token is passed back
    // unchanged, along with receivers, encryption and port.
    EXPECT_EQ(smtp->password, stored_token);
    EXPECT_EQ(smtp->user, "other");
    EXPECT_EQ(smtp->receiver, (std::vector<std::string>{"admin@example.org", "oncall@example.org"}));
    EXPECT_EQ(smtp->encryption, 1);
    EXPECT_EQ(smtp->port, 587);
}

TEST_F(SettingsDialogTest, NewPasswordTravelsOnlyAsAToken) {
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, no_mail);
    // The password is built from "n", one non-ASCII letter given as UTF-8 bytes, and "w secret".
    // This checks that the token keeps the bytes exactly.
    type_into(dialog, "password_edit", "n");
    // keyClicks knows only ASCII keys; a non-ASCII letter arrives as a key event with its text.
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"));
    QApplication::sendEvent(child<QLineEdit>(dialog, "password_edit"), &letter);
    QTest::keyClicks(child<QLineEdit>(dialog, "password_edit"), "w secret");
    const auto smtp = dialog.smtp_connection();
    ASSERT_TRUE(smtp);
    EXPECT_NE(smtp->password, stored_token);
    // The token must not contain the plain text it stands for.
    EXPECT_EQ(smtp->password.find("secret"), std::string::npos);
    EXPECT_EQ(decrypt(smtp->password), "n\xc3\xa9w secret");
}

TEST_F(SettingsDialogTest, ClearedPasswordStoresNone) {
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, no_mail);
    // Typing and then deleting counts as a deliberate clear, giving an empty password, whereas an
    // untouched field keeps the token.
    type_into(dialog, "password_edit", "x");
    QTest::keyClick(child<QLineEdit>(dialog, "password_edit"), Qt::Key_Backspace);
    const auto smtp = dialog.smtp_connection();
    ASSERT_TRUE(smtp);
    EXPECT_EQ(smtp->password, "");
}

TEST_F(SettingsDialogTest, WithoutAPasswordKeyANewPasswordIsRefusedNotSentInClear) {
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, no_mail);
    // The key is removed after the dialog is built, so only the newly typed password is affected.
    password_key::use("");  // no key in place
    type_into(dialog, "password_edit", "secret");
    EXPECT_FALSE(dialog.is_valid());
    EXPECT_TRUE(dialog.problems().join(' ').contains("password key"));
    EXPECT_FALSE(child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::Ok)->isEnabled());
    EXPECT_FALSE(dialog.smtp_connection().has_value());
}

TEST_F(SettingsDialogTest, EncryptionProposesItsPortButKeepsAPortOfOnesOwn) {
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, no_mail);
    auto* combo = child<QComboBox>(dialog, "encryption_combo");
    auto* port = child<QLineEdit>(dialog, "mail_port_edit");
    EXPECT_EQ(port->text(), "587") << "opening the dialog changes nothing";

    // The loop starts from the stored index 1 and goes 2, 0, 1, so every step really changes the
    // index; setting the current index again would change nothing. The proposed ports are 465, 25
    // and 587.
    const std::vector<std::pair<int, QString>> proposals{{2, "465"}, {0, "25"}, {1, "587"}};
    for (const auto& [encryption, expected] : proposals) {
        SCOPED_TRACE(encryption);
        combo->setCurrentIndex(encryption);
        EXPECT_EQ(port->text(), expected);
    }
    // Once the port has been typed by hand, switching encryption leaves it alone.
    type_into(dialog, "mail_port_edit", "2525");
    combo->setCurrentIndex(2);
    EXPECT_EQ(port->text(), "2525");
    EXPECT_EQ(dialog.smtp_connection()->encryption, 2);
}

TEST_F(SettingsDialogTest, MailFieldsAreCheckedOnlyWhenMailIsOn) {
    // Mail is off and the server holds the "IP / Hostname" text. This must not make the dialog
    // invalid while mail is off.
    const SmtpConnection defaults(false, "IP / Hostname", 25, "", "", "", {}, 0);
    SettingsDialog dialog(nullptr, "NODEWARD", defaults, calls, no_mail);
    EXPECT_TRUE(dialog.is_valid()) << "switched-off mail must not block the calling AE title";

    child<QCheckBox>(dialog, "mail_enabled_check")->setChecked(true);
    // With mail on, the placeholder server, the empty sender and the missing receivers are each
    // reported.
    EXPECT_FALSE(dialog.is_valid());
    const QString problems = dialog.problems().join('\n');
    EXPECT_TRUE(problems.contains("Mail server")) << problems.toStdString();
    EXPECT_TRUE(problems.contains("Sender address"));
    EXPECT_TRUE(problems.contains("receiver"));

    type_into(dialog, "server_edit", "smtp.example.org");
    type_into(dialog, "sender_edit", "nodeward@example.org");
    auto* list = child<QListWidget>(dialog, "receiver_list");
    // The add button adds one item, whose text the test then edits; a text that is not an address
    // keeps the dialog invalid.
    QTest::mouseClick(child<QPushButton>(dialog, "add_receiver_button"), Qt::LeftButton);
    ASSERT_EQ(list->count(), 1);
    list->item(0)->setText("not an address");
    EXPECT_FALSE(dialog.is_valid());
    list->item(0)->setText("admin@example.org");
    EXPECT_TRUE(dialog.is_valid()) << dialog.problems().join('\n').toStdString();

    // An empty calling AE title makes the dialog invalid whether or not mail is on.
    type_into(dialog, "calling_aet_edit", "");
    EXPECT_FALSE(dialog.is_valid());
    type_into(dialog, "calling_aet_edit", "MONITOR");
    EXPECT_EQ(dialog.calling_aet(), "MONITOR");

    list->item(0)->setSelected(true);
    // Removing the only receiver makes the dialog invalid again while mail is on.
    QTest::mouseClick(child<QPushButton>(dialog, "remove_receiver_button"), Qt::LeftButton);
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(dialog.is_valid());
}

TEST_F(SettingsDialogTest, TestMailRunsInTheBackgroundWithTheSettingsAsTheyStand) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::optional<SmtpConnection> sent_with;
    // Records the settings it was given, wakes the test, then blocks until release is set. The
    // returned text is the failure to be shown.
    auto send = [&](const SmtpConnection& smtp) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        sent_with = smtp;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return std::string("SMTP AUTH extension not supported by server.");
    };
    SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, send);
    type_into(dialog, "server_edit", "other.example.org");
    type_into(dialog, "password_edit", "typed");
    auto* button = child<QPushButton>(dialog, "test_mail_button");
    QTest::mouseClick(button, Qt::LeftButton);

    {
        std::unique_lock lock(mutex);
        // Waits up to 10 s for the background call to start, which proves the mail runs off the
        // main thread.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent_with.has_value(); }));
    }
    // The mail is on its way; the dialog still answers.
    EXPECT_TRUE(dialog.test_mail_running());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(dialog, "test_mail_progress")->isVisibleTo(&dialog));
    type_into(dialog, "user_edit", "still typing");
    EXPECT_EQ(child<QLineEdit>(dialog, "user_edit")->text(), "still typing");
    // The mail uses the fields as typed, not yet saved, and the typed password travels only as a
    // token.
    EXPECT_EQ(sent_with->server, "other.example.org");
    EXPECT_EQ(decrypt(sent_with->password), "typed");

    {
        std::scoped_lock lock(mutex);
        release = true;
    }
    changed.notify_all();
    auto* label = child<QLabel>(dialog, "test_mail_label");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.test_mail_running(); }, 10000));
    EXPECT_TRUE(label->text().endsWith("SMTP AUTH extension not supported by server.")) << label->text().toStdString();
    // After the call returns, the label ends with the failure text and the button can be used
    // again.
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(SettingsDialogTest, TestMailReportsSuccessAndChannelFailure) {
    struct Case {
        const char* what;
        SettingsDialog::SendTestMail send;
        QString shown;
    };
    // An empty result is shown as "Test mail sent." An exception thrown by the send function is
    // shown as its message.
    const std::vector<Case> cases{
        {"sent", [](const SmtpConnection&) { return std::optional<std::string>(); }, "Test mail sent."},
        {"channel failure",
         [](const SmtpConnection&) -> std::optional<std::string> { throw std::runtime_error("call timed out"); },
         "call timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, c.send);
        QSignalSpy finished(&dialog, &SettingsDialog::test_mail_finished);
        QTest::mouseClick(child<QPushButton>(dialog, "test_mail_button"), Qt::LeftButton);
        ASSERT_TRUE(finished.wait(10000));
        // The finished signal carries the shown text as its first argument.
        EXPECT_TRUE(finished.at(0).at(0).toString().contains(c.shown));
        EXPECT_TRUE(child<QLabel>(dialog, "test_mail_label")->text().contains(c.shown));
    }
}

TEST_F(SettingsDialogTest, ClosingDuringATestMailDropsItsOutcomeSafely) {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    // Marks the start, then blocks until release, so the dialog can be destroyed while the call is
    // still running.
    auto send = [&](const SmtpConnection&) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return std::nullopt;
    };
    {
        SettingsDialog dialog(nullptr, "NODEWARD", stored_settings(stored_token), calls, send);
        QTest::mouseClick(child<QPushButton>(dialog, "test_mail_button"), Qt::LeftButton);
        // The lock is declared after the dialog, so it is released before the dialog is destroyed;
        // the blocked call waits with the mutex free in the meantime.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
    }
    {
        std::scoped_lock lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Makes sure the background call has finished before events are processed, so its queued
    // outcome is actually delivered.
    ASSERT_TRUE(calls.wait_for_idle(10000));
    QCoreApplication::processEvents();  // the outcome reaches no dialog
}

}  // namespace
}  // namespace nodeward::configurator
