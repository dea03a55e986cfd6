#pragma once
// Puts the service's components together in a fixed order and takes them down again. start()
// does not block: the caller keeps the process alive while the components' threads work.
// start() and stop() are called once each, on the entry's thread.

#include "channel/server.h"
#include "config/file.h"
#include "service/configuration_service.h"
#include "service/queue.h"
#include "service/scheduler.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace nodeward {

class Application {
public:
    struct Options {
        std::optional<std::filesystem::path> config_path;  // default: the data folder's config.json
        std::optional<std::uint16_t> port;                 // default: the control port
        std::chrono::milliseconds pause{1000};             // between scheduler start and serving
    };

    Application();
    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Loads the configuration, starts the check queue and the scheduler (every enabled node is
    // checked at once), then serves the configuration service on the control channel. A
    // failure is logged; the steps already done stay done.
    void start();
    // Stops the scheduler and closes the control-channel server. A failure is logged.
    void stop();

private:
    Options options_;
    std::unique_ptr<File> config_;
    std::unique_ptr<DicomNodesQueue> queue_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<ConfigurationService> service_;
    std::unique_ptr<channel::Server> server_;
    // Joined only when the application is destroyed (tests); the service process ends without that.
    std::thread server_thread_;
};

}  // namespace nodeward
