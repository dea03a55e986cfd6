#include "data_folder.h"

#include <cstdlib>

namespace nodeward {

std::filesystem::path data_folder() {
    const char* program_data = std::getenv("PROGRAMDATA");
    if (program_data == nullptr || *program_data == '\0') return "/var/lib/nodeward";
    // Joined as text, not as paths: the value is a folder and "/NODEWARD" goes after it.
    return std::filesystem::path(std::string(program_data) + "/NODEWARD");
}

}  // namespace nodeward
