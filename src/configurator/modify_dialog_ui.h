#pragma once
// Dialog that edits an existing node; the node it produces keeps the original uid.

#include "configurator/node_dialog.h"

namespace nodeward::configurator {

class ModifyDialog : public NodeDialog {
    Q_OBJECT

public:
    ModifyDialog(QWidget* parent, const DicomNode& node);
};

}  // namespace nodeward::configurator
