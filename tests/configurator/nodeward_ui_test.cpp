/*
 * Tests the main configurator window against an in-memory fake service, reaching each widget
 * through its object name. Every test starts from the same three rows: PACS is available, CT has
 * no state given and MR is unavailable. It opens a window with an injected reconnect function and
 * injected prompts, then drives actions, dialogs and the table. It then checks both the fake
 * service's recorded state and the window's model. Effects that arrive later, such as status
 * call-backs, background checks and reconnects, are awaited with QTest::qWaitFor for up to 10 s
 * rather than assumed to be immediate.
 */
#include "configurator/add_dialog_ui.h"
#include "configurator/modify_dialog_ui.h"
#include "configurator/nodeward_ui.h"
#include "configurator/prompts.h"
#include "configurator/settings_ui.h"
#include "encryption.h"
#include "fake_service.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>

namespace nodeward::configurator {
namespace {

using nodeward::testing::FakeService;

// Replaces message boxes so tests can read what would have been shown. Each error is stored as
// "title: text", so a test can search for either part. Each confirmation question is stored and
// answered with answer, which defaults to true, so Remove goes ahead unless a test sets it to
// false.
class RecordingPrompts final : public Prompts {
public:
    void show_error(QWidget*, const QString& title, const QString& text) override { errors.append(title + ": " + text); }
    bool confirm(QWidget*, const QString&, const QString& text) override {
        questions.append(text);
        return answer;
    }
    QStringList errors;
    QStringList questions;
    bool answer = true;
};

// Only the AE title and uid differ between nodes; the uid is what later tests compare to identify
// a node after an add, modify or remove.
DicomNode node(const std::string& ae_title, const std::string& uid) {
    return DicomNode(ae_title, "127.0.0.1", 104, "", 5, 10, "", true, uid);
}

class NodewardUiTest : public ::testing::Test {
protected:
    // CT is given no state; the first test expects its status column to read "Unknown".
    void SetUp() override {
        service.set_rows({RowContent(node("PACS", "a"), STATE_AVAILABLE), RowContent(node("CT", "b")),
                          RowContent(node("MR", "c"), STATE_UNAVAILABLE)});
    }

    // The first connection is handed over directly, and the connector lambda is only for
    // reconnects. The lambda captures this, so the fixture must outlive the window. show() is
    // needed so that visibility checks such as the banner's mean something.
    std::unique_ptr<NodewardUi> open_window() {
        NodewardUi::Options options;
        options.connector = [this] { return service.connect(); };
        options.prompts = prompts;
        auto window = std::make_unique<NodewardUi>(settings, service.connect(), options);
        window->show();
        return window;
    }

    QTableView* table(NodewardUi& window) { return window.findChild<QTableView*>("node_table"); }
    QAction* action(NodewardUi& window, const char* name) { return window.findChild<QAction*>(name); }
    void select_row(NodewardUi& window, int row) { table(window)->selectRow(row); }
    // Reads the model's display text for the status column, so tests compare the words the user
    // sees rather than enum values.
    QString status_at(NodewardUi& window, int row) {
        return window.model().data(window.model().index(row, NodeTableModel::STATUS_COLUMN)).toString();
    }

    // Declared before settings, so the folder exists when the settings path is built from it
    // during member initialisation.
    nodeward::testing::TempFolder folder;
    QSettings settings{QString::fromStdString((folder / "window.ini").string()), QSettings::IniFormat};
    std::shared_ptr<RecordingPrompts> prompts = std::make_shared<RecordingPrompts>();
    FakeService service;
};

TEST_F(NodewardUiTest, ShowsTheListAndRegistersForStatusChanges) {
    auto window = open_window();
    ASSERT_EQ(window->model().rowCount(), 3);
    EXPECT_EQ(status_at(*window, 0), "Available");
    EXPECT_EQ(status_at(*window, 1), "Unknown");
    const auto calls = service.calls();
    // Registration must come before the first list fetch, so that a status change reported in
    // between is not missed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "register_on_status_changed_callback");
    EXPECT_EQ(calls[1], "get_all_dicom_nodes");
    EXPECT_TRUE(window->is_connected());
}

TEST_F(NodewardUiTest, StatusCallbackUpdatesTheTableAndKeepsTheSelection) {
    auto window = open_window();
    // Row 2 is MR; the second half checks that the selection follows the node rather than the row
    // index.
    select_row(*window, 2);
    service.report_status("b", STATE_ONLY_PING_WORKS);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_at(*window, 1) == "Only ping works"; }, 10000));

    // A new row placed first pushes MR from index 2 to index 3. The test expects the status
    // call-back to reload the whole list, which brings the count to 4.
    service.set_rows({RowContent(node("NEW", "n")), RowContent(node("PACS", "a"), STATE_AVAILABLE),
                      RowContent(node("CT", "b"), STATE_ONLY_PING_WORKS), RowContent(node("MR", "c"), STATE_UNAVAILABLE)});
    service.report_status("c", STATE_AVAILABLE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->model().rowCount() == 4; }, 10000));
    EXPECT_EQ(status_at(*window, 3), "Available");
    const auto selected = table(*window)->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 3) << "the selection stays on MR";
}

TEST_F(NodewardUiTest, LostServiceIsShownAndReconnectRestoresTheWindow) {
    auto window = open_window();
    // Stopping the fake drops the connection. The window must notice this by itself, show the
    // banner, disable editing and keep the last list, all without an error box.
    service.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->is_connected(); }, 10000));
    auto* banner = window->findChild<QFrame*>("connection_banner");
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(window->findChild<QLabel*>("banner_label")->text().contains("connection to the NODEWARD service has been lost"));
    EXPECT_FALSE(action(*window, "action_add")->isEnabled());
    EXPECT_EQ(window->model().rowCount(), 3) << "the last known list stays";
    EXPECT_TRUE(prompts->errors.isEmpty()) << "no box for a lost connection";

    auto* reconnect = window->findChild<QPushButton*>("reconnect_button");
    QTest::mouseClick(reconnect, Qt::LeftButton);
    // The reconnect attempt runs in the background. The button becoming enabled again is how the
    // test knows the attempt with the service still down has ended, and the banner then shows its
    // reason.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reconnect->isEnabled(); }, 10000));
    EXPECT_FALSE(window->is_connected());
    EXPECT_TRUE(window->findChild<QLabel*>("banner_label")->text().contains("Connection refused"));

    service.start();
    // The list is set before the second reconnect, so the single row proves the table was reloaded
    // from the new connection.
    service.set_rows({RowContent(node("PACS", "a"))});
    QTest::mouseClick(reconnect, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->is_connected(); }, 10000));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(window->model().rowCount(), 1);
    EXPECT_TRUE(action(*window, "action_add")->isEnabled());

    // Only a call-back registered on the new connection can deliver this change.
    service.report_status("a", STATE_UNAVAILABLE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_at(*window, 0) == "Unavailable"; }, 10000))
        << "the new connection is registered for call-backs";
}

TEST_F(NodewardUiTest, AddSendsTheNewNodeAndShowsIt) {
    auto window = open_window();
    action(*window, "action_add")->trigger();
    auto* dialog = window->findChild<AddDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClicks(dialog->findChild<QLineEdit*>("ae_title_edit"), "ARCHIVE");
    QTest::keyClicks(dialog->findChild<QLineEdit*>("host_edit"), "archive.example.org");
    // The dialog supplies the uid; it is read before OK so it can be compared with the uid the
    // service stored for the appended fourth row.
    const std::string uid = dialog->node().uid;
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);

    const auto rows = service.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.back().node.ae_title, "ARCHIVE");
    EXPECT_EQ(rows.back().node.uid, uid);
    EXPECT_EQ(window->model().rowCount(), 4);
}

TEST_F(NodewardUiTest, ModifyKeepsTheUidOfTheSelectedNode) {
    auto window = open_window();
    select_row(*window, 1);
    action(*window, "action_modify")->trigger();
    auto* dialog = window->findChild<ModifyDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* port = dialog->findChild<QLineEdit*>("port_edit");
    // The port field starts at 104 and must be cleared first, so the typed text replaces it
    // instead of extending it.
    port->clear();
    QTest::keyClicks(port, "4242");
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);

    const auto rows = service.rows();
    ASSERT_EQ(rows.size(), 3u);
    // Row 1 keeps both its position and uid "b" after the change, so the modify updated CT in
    // place rather than adding a node.
    EXPECT_EQ(rows[1].node.uid, "b");
    EXPECT_EQ(rows[1].node.port, 4242);
    EXPECT_EQ(window->model().data(window->model().index(1, NodeTableModel::PORT_COLUMN)).toInt(), 4242);
}

TEST_F(NodewardUiTest, RemoveAsksFirst) {
    auto window = open_window();
    select_row(*window, 0);
    // The first trigger is refused: exactly one question, naming PACS, is asked and nothing is
    // removed. The second trigger is accepted and removes row 0, so CT (uid "b") moves to the top.
    prompts->answer = false;
    action(*window, "action_remove")->trigger();
    ASSERT_EQ(prompts->questions.size(), 1);
    EXPECT_TRUE(prompts->questions.front().contains("PACS"));
    EXPECT_EQ(service.rows().size(), 3u);

    prompts->answer = true;
    action(*window, "action_remove")->trigger();
    EXPECT_EQ(service.rows().size(), 2u);
    EXPECT_EQ(window->model().rowCount(), 2);
    EXPECT_EQ(window->model().row_content(0).node.uid, "b");
}

TEST_F(NodewardUiTest, ChecksRunInTheBackground) {
    auto window = open_window();
    // select with Select | Rows adds to the selection, whereas selectRow would replace it, so rows
    // 0 and 2 end up selected together.
    table(*window)->selectionModel()->select(
        window->model().index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table(*window)->selectionModel()->select(
        window->model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    action(*window, "action_check_selected")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.checked_nodes().size() == 2; }, 10000));
    // The checked nodes follow table order, a then c, not the order of selection.
    EXPECT_EQ(service.checked_nodes()[0].uid, "a");
    EXPECT_EQ(service.checked_nodes()[1].uid, "c");
    // After the check the test expects MR's shown status to change from Unavailable to Unknown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_at(*window, 2) == "Unknown"; }, 10000));

    action(*window, "action_check_all")->trigger();
    // checked_nodes accumulates, so checking all three rows brings the count from 2 to 5.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.checked_nodes().size() == 5; }, 10000));
    EXPECT_TRUE(prompts->errors.isEmpty());
}

TEST_F(NodewardUiTest, ServiceFailuresAreShownNotThrown) {
    auto window = open_window();
    // A failing reset is reported at once through the prompts; the assertion needs no wait. The
    // connection also stays up, so a failed call is not treated as a lost service.
    service.fail_method("reset_all_node_status", "config.json cannot be written");
    action(*window, "action_reset")->trigger();
    ASSERT_EQ(prompts->errors.size(), 1);
    EXPECT_TRUE(prompts->errors.front().contains("config.json cannot be written"));
    EXPECT_TRUE(window->is_connected());

    service.fail_method("check_all_nodes_once", "queue is gone");
    // The check-all failure comes back from a background call, so its error box is awaited rather
    // than expected at once.
    action(*window, "action_check_all")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompts->errors.size() == 2; }, 10000));
    EXPECT_TRUE(prompts->errors.back().contains("queue is gone"));
}

TEST_F(NodewardUiTest, SettingsAreSavedWithATokenAndOnlyWhenChanged) {
    // A key must be in place before the dialog can turn a typed password into a token.
    ASSERT_TRUE(password_key::use(password_key::generate()));
    auto window = open_window();
    action(*window, "action_settings")->trigger();
    auto* dialog = window->findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* aet = dialog->findChild<QLineEdit*>("calling_aet_edit");
    aet->clear();
    QTest::keyClicks(aet, "MONITOR");
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Ok), Qt::LeftButton);

    EXPECT_EQ(service.calling_aet(), "MONITOR");
    // The first save changes only the calling AE title, so the mail settings must not be sent.
    EXPECT_FALSE(service.was_called("update_smtp_connection")) << "mail settings were not touched";

    action(*window, "action_settings")->trigger();
    // Waiting for exactly one dialog makes sure the first one is gone; otherwise findChild could
    // return the closed dialog.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->findChildren<SettingsDialog*>().size() == 1; }, 10000));
    dialog = window->findChild<SettingsDialog*>();
    QTest::keyClicks(dialog->findChild<QLineEdit*>("password_edit"), "secret");
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(service.was_called("update_smtp_connection"));
    // The service receives only a token, and only decrypt turns it back into the typed text.
    EXPECT_EQ(decrypt(service.smtp().password), "secret");
}

TEST_F(NodewardUiTest, TestMailFromTheDialogGoesThroughTheService) {
    auto window = open_window();
    // While held, the fake keeps the test-mail call waiting. This makes the dialog's running state
    // visible until release_test_mails, after which the label ends with the scripted failure text.
    service.hold_test_mails();
    service.set_test_mail_result("Connection unexpectedly closed");
    action(*window, "action_settings")->trigger();
    auto* dialog = window->findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("test_mail_button"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.waiting_test_mails() == 1; }, 10000));
    EXPECT_TRUE(dialog->test_mail_running());
    service.release_test_mails();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->test_mail_running(); }, 10000));
    EXPECT_TRUE(dialog->findChild<QLabel*>("test_mail_label")->text().endsWith("Connection unexpectedly closed"));
}

TEST_F(NodewardUiTest, ClosingWhileACallWaitsEndsPromptly) {
    auto window = open_window();
    service.hold_test_mails();
    action(*window, "action_settings")->trigger();
    auto* dialog = window->findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("test_mail_button"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.waiting_test_mails() == 1; }, 10000));
    // Destroying the window must end the waiting call at once; the count is checked without any
    // wait.
    window.reset();  // closes the connection, so the waiting call ends
    EXPECT_EQ(service.waiting_test_mails(), 0u);
}

TEST_F(NodewardUiTest, WindowGeometryAndColumnsAreKept) {
    {
        auto window = open_window();
        window->resize(700, 400);
        table(*window)->horizontalHeader()->resizeSection(NodeTableModel::HOST_COLUMN, 321);
        window->close();
    }
    EXPECT_TRUE(settings.contains("main_window/geometry"));
    auto window = open_window();
    // Both the resized host column (321) and the window size (700 × 400) come back from the saved
    // settings.
    EXPECT_EQ(table(*window)->horizontalHeader()->sectionSize(NodeTableModel::HOST_COLUMN), 321);
    EXPECT_EQ(window->size(), QSize(700, 400));
}

}  // namespace
}  // namespace nodeward::configurator
