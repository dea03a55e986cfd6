#pragma once
// The form shared by the add and modify dialogs: the node's fields with live validation. An
// invalid field is marked and explains itself, and OK stays disabled until every field is valid.

#include "config/data_classes.h"

#include <QDialog>
#include <QStringList>

#include <memory>
#include <string>

class QLineEdit;

namespace Ui {
class NodeDialog;
}

namespace nodeward::configurator {

class NodeDialog : public QDialog {
    Q_OBJECT

public:
    ~NodeDialog() override;

    // The node as entered, carrying the dialog's uid. Meaningful when is_valid().
    DicomNode node() const;
    bool is_valid() const { return problems_.isEmpty(); }
    // The reasons why fields are refused, one per invalid field.
    const QStringList& problems() const { return problems_; }

protected:
    // `node` fills the fields; its uid is the one the result carries.
    NodeDialog(QWidget* parent, const DicomNode& node);

private:
    void validate();
    void mark(QLineEdit* edit, const std::optional<std::string>& problem);

    std::unique_ptr<Ui::NodeDialog> ui_;
    std::string uid_;
    QStringList problems_;
};

}  // namespace nodeward::configurator
