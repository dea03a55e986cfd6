/*
 * Implements Prompts with standard Qt message boxes that block until answered; confirm makes No
 * the default button and treats any answer other than Yes as a refusal.
 */
#include "configurator/prompts.h"

#include <QMessageBox>

namespace nodeward::configurator {

namespace {

class MessageBoxPrompts final : public Prompts {
public:
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
    bool confirm(QWidget* parent, const QString& title, const QString& text) override {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    }
};

}  // namespace

std::shared_ptr<Prompts> message_box_prompts() { return std::make_shared<MessageBoxPrompts>(); }

}  // namespace nodeward::configurator
