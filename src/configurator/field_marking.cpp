#include "configurator/field_marking.h"

#include <QWidget>

namespace nodeward::configurator {

void mark_field(QWidget* field, const std::optional<std::string>& problem, QStringList& problems) {
    if (!problem) {
        field->setStyleSheet(QString());
        field->setToolTip(QString());
        return;
    }
    const QString reason = QString::fromStdString(*problem);
    // Scoped to the field's own class, so widgets inside it keep their look.
    field->setStyleSheet(QString::fromLatin1(field->metaObject()->className()) +
                         QStringLiteral(" { border: 1px solid #c0392b; background: #fdecea; }"));
    field->setToolTip(reason);
    problems.append(reason);
}

}  // namespace nodeward::configurator
