#pragma once

#include <string>
#include <vector>

namespace nodeward {

enum class RunMode { service, console, service_management };

// No arguments: service; "console" exactly, at any position: console; anything else is for
// service management. The program name is not among the arguments.
RunMode choose_run_mode(const std::vector<std::string>& arguments);

}  // namespace nodeward
