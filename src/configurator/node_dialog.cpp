/*
 * Fills the node form from a DicomNode, checks the validated fields again on every edit, and
 * builds the resulting node from the text. validate() rebuilds the problem list from scratch, so
 * problems_ always matches the current fields, and is_valid() and the OK button both read that
 * list. node() parses the text again instead of keeping parsed values, and gives 0 for a port or
 * number that does not parse.
 */
#include "configurator/node_dialog.h"

#include "configurator/field_marking.h"
#include "configurator/validation.h"
#include "ui_node_dialog.h"

#include <QPushButton>

namespace nodeward::configurator {

namespace {

std::string text_of(const QLineEdit* edit) { return edit->text().toStdString(); }

// Twelve significant digits in 'g' form, so 2.5 shows as "2.5" and not "2.500000".
QString number_text(double value) { return QString::number(value, 'g', 12); }

}  // namespace

NodeDialog::NodeDialog(QWidget* parent, const DicomNode& node)
    : QDialog(parent), ui_(std::make_unique<Ui::NodeDialog>()), uid_(node.uid) {
    ui_->setupUi(this);
    ui_->ae_title_edit->setText(QString::fromStdString(node.ae_title));
    ui_->host_edit->setText(QString::fromStdString(node.host));
    // A port of 0 or below leaves the field empty, so check_port judges an empty text and not "0".
    ui_->port_edit->setText(node.port > 0 ? QString::number(node.port) : QString());
    ui_->description_edit->setText(QString::fromStdString(node.description));
    ui_->interval_edit->setText(number_text(node.interval));
    ui_->timeout_edit->setText(number_text(node.timeout));
    ui_->calling_aet_edit->setText(QString::fromStdString(node.calling_aet));
    ui_->enabled_check->setChecked(node.enabled);

    // The description and the enabled box are not connected because they are never validated.
    for (QLineEdit* edit : {ui_->ae_title_edit, ui_->host_edit, ui_->port_edit, ui_->interval_edit,
                            ui_->timeout_edit, ui_->calling_aet_edit}) {
        connect(edit, &QLineEdit::textChanged, this, &NodeDialog::validate);
    }
    // OK is already disabled while a field is invalid, but the list is checked again here before
    // the dialog closes.
    connect(ui_->button_box, &QDialogButtonBox::accepted, this, [this] {
        if (is_valid()) {
            accept();
        }
    });
    connect(ui_->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Runs once after filling, so fields taken from an invalid node show their marks at once and
    // OK starts in the right state.
    validate();
}

NodeDialog::~NodeDialog() = default;

void NodeDialog::mark(QLineEdit* edit, const std::optional<std::string>& problem) {
    mark_field(edit, problem, problems_);
}

void NodeDialog::validate() {
    // Cleared first because each mark() appends a reason, so afterwards the list holds only the
    // current problems.
    problems_.clear();
    mark(ui_->ae_title_edit, check_ae_title(text_of(ui_->ae_title_edit)));
    mark(ui_->host_edit, check_host(text_of(ui_->host_edit)));
    mark(ui_->port_edit, check_port(text_of(ui_->port_edit)));
    mark(ui_->interval_edit, check_interval(text_of(ui_->interval_edit)));
    mark(ui_->timeout_edit, check_timeout(text_of(ui_->timeout_edit)));
    // The prefix is added before marking, so both the tool tip and the problem list say which
    // field is meant.
    auto calling_problem = check_calling_ae_title(text_of(ui_->calling_aet_edit));
    if (calling_problem) {
        *calling_problem = "Calling AE title: " + *calling_problem;
    }
    mark(ui_->calling_aet_edit, calling_problem);
    ui_->problem_label->setText(problems_.join(QLatin1Char('\n')));
    ui_->button_box->button(QDialogButtonBox::Ok)->setEnabled(is_valid());
}

// Only the host is trimmed; the AE titles and the description are passed on as typed.
DicomNode NodeDialog::node() const {
    return DicomNode(text_of(ui_->ae_title_edit), trimmed(text_of(ui_->host_edit)),
                     parse_port(text_of(ui_->port_edit)).value_or(0), text_of(ui_->description_edit),
                     parse_number(text_of(ui_->interval_edit)).value_or(0),
                     parse_number(text_of(ui_->timeout_edit)).value_or(0), text_of(ui_->calling_aet_edit),
                     ui_->enabled_check->isChecked(), uid_);
}

}  // namespace nodeward::configurator
