/*
 * Names and cleans up the temporary files used by replace_file_content. A name is "." + file name
 * + ".tmp-" + process id + "-" + counter, placed in the file's folder. remove_stale_temporaries
 * deletes every regular file there whose name starts with that prefix, whichever process made it.
 */
#include "config/replace_file.h"

#include <atomic>
#include <system_error>

namespace nodeward {

namespace {

std::string temporary_prefix(const std::filesystem::path& file) {
    return "." + file.filename().string() + ".tmp-";
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& file, unsigned long process_id) {
    // The counter is shared by all files and threads of the process. fetch_add is atomic, so two
    // threads never get the same name.
    static std::atomic<unsigned long> counter{0};
    return file.parent_path() / (temporary_prefix(file) + std::to_string(process_id) + "-" +
                                 std::to_string(counter.fetch_add(1)));
}

void remove_stale_temporaries(const std::filesystem::path& file) {
    const std::string prefix = temporary_prefix(file);
    // A bare file name has an empty parent, which stands for the current directory.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A folder that cannot be listed skips the cleanup silently, and failures on single removals
    // are ignored as well.
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && entry.is_regular_file(error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

}  // namespace nodeward
