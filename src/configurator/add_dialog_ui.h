#pragma once
// Dialog for a new node; the node it produces carries a fresh uid.

#include "configurator/node_dialog.h"

namespace nodeward::configurator {

class AddDialog : public NodeDialog {
    Q_OBJECT

public:
    explicit AddDialog(QWidget* parent = nullptr);
};

}  // namespace nodeward::configurator
