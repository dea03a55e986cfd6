/*
 * Tests AddDialog and ModifyDialog by typing into their named line edits as a user would. A valid
 * entry must produce the matching DicomNode, with a uid of 32 lowercase hex digits that stays the
 * same for one dialog and differs between dialogs. Each invalid field must disable OK and must be
 * marked, given a tool tip and named in problem_label until it is valid again. ModifyDialog must
 * show an existing node, give back the same record when nothing is touched, and keep the uid when
 * fields are edited.
 */
#include "configurator/add_dialog_ui.h"
#include "configurator/modify_dialog_ui.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <regex>

namespace nodeward::configurator {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a missing field is still reported by name.
QLineEdit* edit(QWidget& dialog, const char* name) {
    auto* found = dialog.findChild<QLineEdit*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

void type_into(QWidget& dialog, const char* name, const QString& text) {
    QLineEdit* line = edit(dialog, name);
    line->clear();
    QTest::keyClicks(line, text);
}

// Finds the OK button inside the button box named button_box.
QPushButton* ok_button(QWidget& dialog) {
    return dialog.findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Ok);
}

// One valid entry. The interval is typed with a decimal comma and the timeout with a point, and
// both are expected to parse (2.5 and 7.5 below). An empty calling AET counts as valid.
void fill_valid(QWidget& dialog) {
    type_into(dialog, "ae_title_edit", "ARCHIVE");
    type_into(dialog, "host_edit", "pacs.example.org");
    type_into(dialog, "port_edit", "11112");
    type_into(dialog, "description_edit", "Main archive, 2nd floor");
    type_into(dialog, "interval_edit", "2,5");
    type_into(dialog, "timeout_edit", "7.5");
    type_into(dialog, "calling_aet_edit", "");
}

TEST(AddDialog, ProducesTheEnteredNodeWithAFreshUid) {
    AddDialog first;
    AddDialog second;
    fill_valid(first);
    // Unchecked so the test can see that the check box reaches node.enabled.
    first.findChild<QCheckBox*>("enabled_check")->setChecked(false);

    ASSERT_TRUE(first.is_valid()) << first.problems().join('\n').toStdString();
    EXPECT_TRUE(ok_button(first)->isEnabled());
    const DicomNode node = first.node();
    EXPECT_EQ(node.ae_title, "ARCHIVE");
    EXPECT_EQ(node.host, "pacs.example.org");
    EXPECT_EQ(node.port, 11112);
    EXPECT_EQ(node.description, "Main archive, 2nd floor");
    EXPECT_DOUBLE_EQ(node.interval, 2.5);
    EXPECT_DOUBLE_EQ(node.timeout, 7.5);
    EXPECT_EQ(node.calling_aet, "");
    EXPECT_FALSE(node.enabled);
    EXPECT_TRUE(std::regex_match(node.uid, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(first.node().uid, node.uid) << "one dialog, one node";
    EXPECT_NE(second.node().uid, node.uid);
}

TEST(AddDialog, InvalidFieldsAreMarkedExplainedAndBlockOk) {
    struct Case {
        const char* field;
        QString text;
        QString reason_part;
    };
    // Each case breaks one field of a valid entry. reason_part is a piece of the expected problem
    // text, matched without regard to case. The AE title case is 17 characters long, one more than
    // the 16 allowed, and port 70000 lies above 65535.
    const std::vector<Case> cases{
        {"ae_title_edit", "", "AE title is required"},
        {"ae_title_edit", "SEVENTEEN_CHARS_A", "16 characters"},
        {"host_edit", "bad host", "host name"},
        {"port_edit", "70000", "1 to 65535"},
        {"interval_edit", "0", "greater than 0"},
        {"timeout_edit", "-3", "number"},
        {"calling_aet_edit", "BACK\\SLASH", "Calling AE title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        AddDialog dialog;
        fill_valid(dialog);
        ASSERT_TRUE(dialog.is_valid());
        type_into(dialog, c.field, c.text);

        EXPECT_FALSE(dialog.is_valid());
        EXPECT_FALSE(ok_button(dialog)->isEnabled());
        EXPECT_FALSE(edit(dialog, c.field)->styleSheet().isEmpty()) << "the field is marked";
        EXPECT_FALSE(edit(dialog, c.field)->toolTip().isEmpty()) << "the field says why";
        const QString shown = dialog.findChild<QLabel*>("problem_label")->text();
        EXPECT_TRUE(shown.contains(c.reason_part, Qt::CaseInsensitive)) << shown.toStdString();

        // OK is disabled, so the click leaves the dialog's result at Rejected.
        QTest::mouseClick(ok_button(dialog), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << "a disabled OK does not accept";

        // Once the entry is valid again, the field's style sheet must be empty again.
        fill_valid(dialog);
        EXPECT_TRUE(dialog.is_valid());
        EXPECT_TRUE(edit(dialog, c.field)->styleSheet().isEmpty()) << "the mark goes with the problem";
    }
}

TEST(ModifyDialog, ShowsTheNodeAndKeepsItsUid) {
    // The interval of 0.5 and the disabled state let the test check how numbers and the check box
    // are shown.
    const DicomNode original("CT_SCANNER", "10.1.2.3", 104, "CT room 1", 0.5, 3, "MONITOR", false,
                             "0123456789abcdef0123456789abcdef");
    ModifyDialog dialog(nullptr, original);
    EXPECT_EQ(edit(dialog, "ae_title_edit")->text(), "CT_SCANNER");
    EXPECT_EQ(edit(dialog, "interval_edit")->text(), "0.5");
    EXPECT_EQ(edit(dialog, "calling_aet_edit")->text(), "MONITOR");
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("enabled_check")->isChecked());
    EXPECT_EQ(dialog.node(), original) << "untouched, the same record comes back";

    type_into(dialog, "host_edit", "ct1.example.org");
    type_into(dialog, "calling_aet_edit", "");
    dialog.findChild<QCheckBox*>("enabled_check")->setChecked(true);
    // Accepting must give back the original record with only the edited fields changed, and with
    // its uid kept.
    QTest::mouseClick(ok_button(dialog), Qt::LeftButton);

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    DicomNode expected = original;
    expected.host = "ct1.example.org";
    expected.calling_aet = "";
    expected.enabled = true;
    EXPECT_EQ(dialog.node(), expected);
}

}  // namespace
}  // namespace nodeward::configurator
