#pragma once
// Shows a validation problem on an input field: a red frame and the reason as its tool tip.

#include <QStringList>

#include <optional>
#include <string>

class QWidget;

namespace nodeward::configurator {

// Marks the field when there is a problem (and adds the reason to problems), clears it otherwise.
void mark_field(QWidget* field, const std::optional<std::string>& problem, QStringList& problems);

}  // namespace nodeward::configurator
