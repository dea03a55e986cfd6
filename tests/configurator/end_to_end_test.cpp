// The configurator's window against the real nodeward-service process: a node added in the
// dialog is stored by the service, checked against a real DICOM peer, and its status reaches
// the table through the service's callback.
#include "configurator/add_dialog_ui.h"
#include "configurator/nodeward_ui.h"
#include "channel/client.h"
#include "service_process.h"
#include "storescp_process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

namespace nodeward::configurator {
namespace {

// Clears the field and types the text key by key, so the dialog validates it as it would a user's
// input. The ASSERT only ends this helper and names the field that was not found.
void type_into(QWidget& dialog, const char* name, const QString& text) {
    auto* edit = dialog.findChild<QLineEdit*>(name);
    ASSERT_NE(edit, nullptr) << name;
    edit->clear();
    QTest::keyClicks(edit, text);
}

TEST(ConfiguratorEndToEndTest, AddedNodeTurnsAvailableThroughTheCallback) {
    // The added node's port is taken from the storescp process, so the service's check has a live
    // DICOM peer to echo.
    testing::ServiceProcess service;
    testing::StorescpProcess storescp;
    testing::TempFolder folder;
    QSettings settings(QString::fromStdString((folder / "window.ini").string()), QSettings::IniFormat);

    NodewardUi window(settings, channel::Client::connect("127.0.0.1", service.port()));
    window.show();
    // The add action opens the AddDialog as a child of the window, so it is found by type rather
    // than by name.
    window.findChild<QAction*>("action_add")->trigger();
    auto* dialog = window.findChild<AddDialog*>();
    ASSERT_NE(dialog, nullptr);
    type_into(*dialog, "ae_title_edit", "ARCHIVE");
    type_into(*dialog, "host_edit", "127.0.0.1");
    type_into(*dialog, "port_edit", QString::number(storescp.port()));
    type_into(*dialog, "interval_edit", "5");
    type_into(*dialog, "timeout_edit", "5");
    auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    // OK is enabled only once every typed field is valid.
    ASSERT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);

    // The row appears only after the service has stored the node and the window has read the list
    // again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.model().rowCount() == 1; }, 10000));
    const auto status = [&] {
        return window.model().data(window.model().index(0, NodeTableModel::STATUS_COLUMN)).toString();
    };
    // This wait is longer because the service must first run its check; on failure the last status
    // text and the service log are printed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Available"; }, 30000))
        << status().toStdString() << "\n" << service.log();
    // The service's stored configuration is checked as text for the AE title entered in the
    // dialog.
    EXPECT_NE(std::string::npos, service.config().find("\"aeTitle\": \"ARCHIVE\""));
    EXPECT_NE(std::string::npos, service.log().find("C-ECHO for ARCHIVE: C-ECHO Response: 0x0000 (Success)"));
}

}  // namespace
}  // namespace nodeward::configurator
