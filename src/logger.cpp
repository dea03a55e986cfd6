/*
 * Writes timestamped log records to one file shared by the whole process, and rotates that file
 * into a single ".1" backup when it would grow too large. The free functions error, info and debug
 * all write through one LogFile, which is built on first use. Its mutex serialises opening,
 * writing, rotating and closing. Records are dropped while no file is open, so open_log_file or
 * set_up_logging must run first. set_up_logging ends the process if it cannot create the folder.
 */
#include "logger.h"

#include "platform/os.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>

namespace nodeward::logger {

namespace {

// The one log file. Its mutex guards the file handle, its size and the rotation, so a record
// is always written whole and records of different threads never interleave.
class LogFile {
public:
    // Closing first lets a second call switch to another file. The size limit applies from the
    // next record on.
    bool open(const std::filesystem::path& file, std::uintmax_t max_bytes) {
        std::scoped_lock lock(mutex_);
        close_locked();
        path_ = file;
        max_bytes_ = max_bytes;
        return open_locked();
    }

    void close() {
        std::scoped_lock lock(mutex_);
        close_locked();
    }

    // The record is formatted before the lock is taken, so reading the clock and formatting do not
    // hold up other threads.
    void write(std::string_view level, std::string_view message) {
        try {
            const std::string record = format(level, message);
            std::scoped_lock lock(mutex_);
            if (handle_ == nullptr) return;
            // Rotation happens when the record would bring the file to max_bytes or beyond. With
            // max_bytes 100 and size 90, a 10-byte record rotates first and a 9-byte record does
            // not. A record larger than max_bytes still goes whole into the fresh file.
            if (size_ + record.size() >= max_bytes_) rotate_locked();
            // If rotation could not reopen the file, this record and every later one is dropped
            // until open is called again.
            if (handle_ == nullptr) return;
            // One fwrite and a flush per record: a crash loses nothing already logged.
            const std::size_t written = std::fwrite(record.data(), 1, record.size(), handle_);
            std::fflush(handle_);
            // Only the bytes fwrite reports as written are counted, so a short write does not
            // overstate the size.
            size_ += written;
        } catch (...) {
            // Logging never fails its caller.
        }
    }

private:
    // Each record has this shape: local date and time with milliseconds, the thread number
    // right-aligned in 7 columns, the level right-aligned in 7 columns, then the message and the
    // platform's line end.
    static std::string format(std::string_view level, std::string_view message) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                now.time_since_epoch()).count() % 1000;
        const std::tm local = os::local_time(seconds);
        char prefix[96];
        std::snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d,%03d %7ld %7.*s ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(millis),
                      os::current_thread_number(), static_cast<int>(level.size()), level.data());
        std::string record(prefix);
        record.append(message);
        record.append(os::line_end());
        return record;
    }

    // Opening for append keeps earlier records. Their size is read from the file system so that
    // rotation counts them, and 0 is used when the size cannot be read.
    bool open_locked() {
        handle_ = std::fopen(path_.string().c_str(), "ab");
        if (handle_ == nullptr) return false;
        std::error_code error;
        const auto size = std::filesystem::file_size(path_, error);
        size_ = error ? 0 : size;
        return true;
    }

    void close_locked() {
        if (handle_ != nullptr) std::fclose(handle_);
        handle_ = nullptr;
        size_ = 0;
    }

    // Only one backup is kept, because the rename replaces any earlier ".1" file. A failed rename
    // is ignored, and the "wb" open then truncates the live file instead.
    void rotate_locked() {
        close_locked();
        std::filesystem::path backup = path_;
        backup += ".1";
        std::error_code ignored;
        std::filesystem::rename(path_, backup, ignored);
        handle_ = std::fopen(path_.string().c_str(), "wb");
        size_ = 0;
    }

    std::mutex mutex_;  // guards everything below
    std::filesystem::path path_;
    std::uintmax_t max_bytes_ = DEFAULT_MAX_BYTES;
    std::FILE* handle_ = nullptr;
    std::uintmax_t size_ = 0;
};

// This is a function-local static, so it is built on first use and the language makes its
// initialisation thread-safe.
LogFile& log_file() {
    static LogFile instance;
    return instance;
}

}  // namespace

void error(std::string_view message) { log_file().write("ERROR", message); }
void info(std::string_view message) { log_file().write("INFO", message); }
void debug(std::string_view message) { log_file().write("DEBUG", message); }

bool open_log_file(const std::filesystem::path& file, std::uintmax_t max_bytes) {
    return log_file().open(file, max_bytes);
}

void close_log_file() { log_file().close(); }

// The result of open_log_file is not checked here; if the file cannot be opened, records are
// simply dropped.
void set_up_logging(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            std::cerr << "Unable to create log folder: " << folder.string() << " ("
                      << error.message() << ")" << std::endl;
            std::exit(1);
        }
    }
    open_log_file(folder / "NODEWARD.log");
}

}  // namespace nodeward::logger
