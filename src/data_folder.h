#pragma once

#include <filesystem>

namespace nodeward {

// The service's data folder: $PROGRAMDATA/NODEWARD, or /var/lib/nodeward when PROGRAMDATA is
// not set. It holds config.json, NODEWARD.log (+ .1) and password.key.
std::filesystem::path data_folder();

}  // namespace nodeward
