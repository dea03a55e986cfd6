// Renders the main window and the settings dialog against the in-memory service and saves them
// as PNG files, for the documentation: configurator_screenshots <output folder>.

#include "configurator/nodeward_ui.h"
#include "configurator/prompts.h"
#include "configurator/settings_ui.h"
#include "encryption.h"
#include "fake_service.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

using namespace nodeward;

// Writes two PNG files into the given folder. It returns 2 when the folder argument is missing, 1
// when a file cannot be written or no settings dialog appears, and 0 otherwise.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A fixed application font keeps the rendered text independent of the machine's default font.
    app.setFont(QFont(QStringLiteral("Segoe UI"), 9));
    if (argc < 2) {
        std::cerr << "usage: configurator_screenshots <output folder>\n";
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    // A fresh key is installed so that the sample mail password below can be encrypted into a
    // token.
    password_key::use(password_key::generate());

    testing::FakeService service;
    // If encryption fails, the password token is simply empty and the images are still produced.
    const auto token = encrypt(std::string_view("secret")).value_or("");
    service.set_smtp(SmtpConnection(true, "smtp.example.org", 587, "nodeward@example.org", "monitor", token,
                                    {"pacs-admin@example.org", "it-oncall@example.org"}, 1));
    // The five sample rows cover the available, only-ping, unavailable and unknown states, so each
    // status appears in the main window image.
    service.set_rows({
        RowContent(DicomNode("MAIN_PACS", "pacs.example.org", 104, "Main archive, data centre", 5, 10, "", true,
                             "11111111111111111111111111111111"),
                   STATE_AVAILABLE),
        RowContent(DicomNode("CT_ROOM1", "10.20.1.15", 11112, "CT scanner, radiology room 1", 2, 5, "", true,
                             "22222222222222222222222222222222"),
                   STATE_AVAILABLE),
        RowContent(DicomNode("MR_3T", "mr3t.example.org", 104, "3 T MR", 5, 10, "MONITOR", true,
                             "33333333333333333333333333333333"),
                   STATE_ONLY_PING_WORKS),
        RowContent(DicomNode("US_ER", "10.20.7.40", 104, "Ultrasound, emergency room", 10, 10, "", true,
                             "44444444444444444444444444444444"),
                   STATE_UNAVAILABLE),
        RowContent(DicomNode("VIEWER_07", "ws07.example.org", 4006, "Reading workstation 7", 15, 10, "", false,
                             "55555555555555555555555555555555"),
                   STATE_UNKNOWN),
    });

    // Window geometry is stored in a temporary folder, so one run neither reads nor leaves behind
    // saved sizes that would change later images.
    QTemporaryDir settings_folder;
    QSettings settings(settings_folder.filePath(QStringLiteral("window.ini")), QSettings::IniFormat);
    configurator::NodewardUi::Options options;
    options.connector = [&] { return service.connect(); };
    configurator::NodewardUi window(settings, service.connect(), options);
    window.resize(1040, 360);
    window.show();
    // Selecting row 2 makes the image show a selected row.
    window.findChild<QTableView*>(QStringLiteral("node_table"))->selectRow(2);
    // The short wait lets layout and pending events settle before the widget is grabbed.
    QTest::qWait(300);
    if (!window.grab().save(output.filePath(QStringLiteral("main-window.png")))) {
        std::cerr << "cannot write main-window.png\n";
        return 1;
    }

    window.findChild<QAction*>(QStringLiteral("action_settings"))->trigger();
    // The dialog is found as a child of the window, as in the window tests.
    auto* dialog = window.findChild<configurator::SettingsDialog*>();
    if (dialog == nullptr) {
        std::cerr << "no settings dialog\n";
        return 1;
    }
    // Gives the newly opened dialog time to lay out before it is grabbed.
    QTest::qWait(300);
    if (!dialog->grab().save(output.filePath(QStringLiteral("settings-dialog.png")))) {
        std::cerr << "cannot write settings-dialog.png\n";
        return 1;
    }
    return 0;
}
