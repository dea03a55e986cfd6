#pragma once
// Whole-file replacement that a crash, a kill or a full disk cannot leave half done.

#include <filesystem>
#include <string>
#include <string_view>

namespace nodeward {

// Replaces the content of `file` with `content`: writes a temporary file in the same folder,
// flushes it to the disk and renames it over `file`, so the file holds either the former or the
// new content at every moment. An existing file's permissions are kept. Throws
// std::system_error naming the file when anything fails; the temporary file is then removed.
void replace_file_content(const std::filesystem::path& file, std::string_view content);

// Removes temporary files that an interrupted replace_file_content left beside `file`.
void remove_stale_temporaries(const std::filesystem::path& file);

// Name of the next temporary file for `file` (unique within this process).
std::filesystem::path temporary_path_for(const std::filesystem::path& file, unsigned long process_id);

}  // namespace nodeward
