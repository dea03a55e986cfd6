/*
 * Titles the shared node form after the edited node's AE title; NodeDialog does everything else.
 */
#include "configurator/modify_dialog_ui.h"

namespace nodeward::configurator {

ModifyDialog::ModifyDialog(QWidget* parent, const DicomNode& node) : NodeDialog(parent, node) {
    setWindowTitle(QStringLiteral("Modify DICOM node %1").arg(QString::fromStdString(node.ae_title)));
}

}  // namespace nodeward::configurator
