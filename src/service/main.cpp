// nodeward-service: runs as the system service (no arguments), in a console ("console"), or
// hands its command line to service management.
#include "data_folder.h"
#include "logger.h"
#include "service/application.h"
#include "service/host.h"
#include "service/networking.h"
#include "service/run_mode.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Checks and workers end with the process: nothing is torn down behind their backs.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

void service_main(nodeward::Application& app, nodeward::host::StopEvent& stop) {
    nodeward::logger::info("NODEWARD service started");
    app.start();
    while (!stop.wait(std::chrono::milliseconds(5000))) {
    }
    app.stop();
    nodeward::logger::info("NODEWARD service stopped");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nodeward;
    host::prepare_process();
    logger::set_up_logging(data_folder());
    logger::disable_third_party_logging();
    // Before any thread exists: DCMTK reads its environment and initialises a static here.
    if (const auto problem = prepare_dicom_network()) logger::error(*problem);

    Application app;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    switch (choose_run_mode(arguments)) {
    case RunMode::service:
        end_process(host::run_service([&app](host::StopEvent& stop) { service_main(app, stop); }));
    case RunMode::console:
        app.start();
        host::run_console([&app] {
            std::cout << "Keyboard interrupt! Closing application..." << std::endl;
            app.stop();
            end_process(0);
        });
    case RunMode::service_management:
        end_process(host::manage_service(arguments));
    }
    return 0;
}
