#pragma once
// How the windows ask and tell the user things in a modal box. Tests put in a recorder so no
// real box blocks them.

#include <QString>

#include <memory>

class QWidget;

namespace nodeward::configurator {

class Prompts {
public:
    virtual ~Prompts() = default;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool confirm(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Message boxes.
std::shared_ptr<Prompts> message_box_prompts();

}  // namespace nodeward::configurator
