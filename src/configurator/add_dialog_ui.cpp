#include "configurator/add_dialog_ui.h"

namespace nodeward::configurator {

namespace {

DicomNode blank_node() {
    DicomNode node("", "", 104, "", 5, 10);  // the constructor draws the fresh uid
    return node;
}

}  // namespace

AddDialog::AddDialog(QWidget* parent) : NodeDialog(parent, blank_node()) {
    setWindowTitle(QStringLiteral("Add DICOM node"));
}

}  // namespace nodeward::configurator
