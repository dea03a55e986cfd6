#include "service/application.h"

#include "channel/client.h"
#include "encryption.h"
#include "logger.h"
#include "service/configuration_service_channel.h"

#include <exception>
#include <stdexcept>

namespace nodeward {

Application::Application() : Application(Options{}) {}

Application::Application(Options options) : options_(std::move(options)) {}

// In the service the process ends without destroying the application; this runs in tests.
Application::~Application() {
    if (server_) server_->close();
    if (server_thread_.joinable()) server_thread_.join();
}

void Application::start() {
    logger::info("Starting server...");
    try {
        const auto config_path = options_.config_path.value_or(File::default_path());
        // The key file sits beside the configuration; migrating an empty password needs it.
        password_key::configure(config_path.parent_path(), true);
        config_ = std::make_unique<File>(config_path);
        queue_ = std::make_unique<DicomNodesQueue>();
        scheduler_ = std::make_unique<Scheduler>(*queue_);
        scheduler_->start(config_->get_all_dicom_nodes());
        std::this_thread::sleep_for(options_.pause);
        service_ = std::make_unique<ConfigurationService>(*config_, *scheduler_);
        server_ = std::make_unique<channel::Server>(options_.port.value_or(channel::control_port()), "127.0.0.1");
        publish_configuration_service(*server_, *service_);
        server_thread_ = std::thread([server = server_.get()] {
            try {
                server->serve_forever();
            } catch (const std::exception& failure) {
                logger::error(std::string("Control channel server failed: ") + failure.what());
            }
        });
        logger::info("Server started.");
        // The checks queued at start ran while nothing served the channel, so their outcomes
        // reached nobody; without this the list would show every node as unknown until its
        // next interval.
        for (const auto& node : config_->get_all_dicom_nodes()) {
            if (node.enabled) scheduler_->check_node_once(node);
        }
    } catch (const std::exception& failure) {
        logger::error(std::string("Server cannot be started. (") + failure.what() + ")");
    }
}

void Application::stop() {
    logger::info("Stopping server...");
    try {
        if (!scheduler_) throw std::runtime_error("the scheduler was never created");
        scheduler_->stop();
        if (!server_) throw std::runtime_error("the control channel server was never created");
        server_->close();
        logger::info("Server stopped.");
    } catch (const std::exception& failure) {
        logger::error(std::string("Server cannot be stopped. (") + failure.what() + ")");
    }
}

}  // namespace nodeward
