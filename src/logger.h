#pragma once
// The service's one log: a rotating text file in the data folder. Safe from any thread; logging
// calls never throw. Records are dropped until set_up_logging (or open_log_file) has run.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nodeward::logger {

inline constexpr std::uintmax_t DEFAULT_MAX_BYTES = 52428800;  // 50 MiB per file

void error(std::string_view message);
void info(std::string_view message);
void debug(std::string_view message);

// Program start: creates the data folder with its parents and opens <folder>/NODEWARD.log for
// appending. When the folder cannot be created, writes "Unable to create log folder: {path}
// ({error})" to stderr and ends the process with exit status 1.
void set_up_logging(const std::filesystem::path& folder);

// Opens (or switches to) a log file; rotation happens before a record would make the file
// reach max_bytes. Returns false when the file cannot be opened.
bool open_log_file(const std::filesystem::path& file, std::uintmax_t max_bytes = DEFAULT_MAX_BYTES);

// Closes the log file; later records are dropped.
void close_log_file();

// Silences the libraries' own logging (DCMTK's oflog) so nothing of theirs reaches the log
// file, stdout or stderr.
void disable_third_party_logging();

}  // namespace nodeward::logger
