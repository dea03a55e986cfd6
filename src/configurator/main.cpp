// Entry of the configurator program.

#include "configurator/startup.h"
#include "data_folder.h"
#include "encryption.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // Qt 6 always scales for high DPI and has dropped both attributes' effect.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
    QApplication app(argc, argv);
    const auto start_time = nodeward::configurator::StartClock::now();
    // The mail password is sent only as a token made with the key the service uses.
    nodeward::password_key::configure(nodeward::data_folder(), false);
    return nodeward::configurator::run_configurator(app, start_time, nodeward::configurator::default_startup_hooks());
}
