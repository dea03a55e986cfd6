/*
 * Picks the run mode from the command-line arguments by an exact string match on "console".
 */
#include "service/run_mode.h"

#include <algorithm>

namespace nodeward {

RunMode choose_run_mode(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunMode::service;
    if (std::ranges::find(arguments, "console") != arguments.end()) return RunMode::console;
    return RunMode::service_management;
}

}  // namespace nodeward
