/*
 * Replaces a file's content on Windows. It creates a new temporary with CreateFileW, writes it in
 * chunks, flushes it with FlushFileBuffers, closes it and moves it over the file with MoveFileExW.
 * The Temporary guard closes the handle and deletes the temporary on every early exit. Each
 * failure throws through fail carrying GetLastError.
 */
#include "config/replace_file.h"

#include <system_error>

#include <windows.h>

namespace nodeward {

namespace {

// GetLastError codes belong to std::system_category.
[[noreturn]] void fail(DWORD error, const std::filesystem::path& file, const char* what) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            std::string("Unable to write configuration file ") + file.string() + " (" + what + ")");
}

class Temporary {
public:
    Temporary(HANDLE handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    ~Temporary() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    HANDLE handle() const { return handle_; }
    bool close() {
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != 0;
    }
    void release() { path_.clear(); }

private:
    HANDLE handle_;
    std::filesystem::path path_;
};

}  // namespace

void replace_file_content(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::path temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    do {
        temporary = temporary_path_for(file, GetCurrentProcessId());
        // Share mode 0 keeps other handles off the temporary while it is written. CREATE_NEW fails
        // with ERROR_FILE_EXISTS on a taken name, and the loop then tries the next one.
        handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    } while (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS);
    if (handle == INVALID_HANDLE_VALUE) fail(GetLastError(), file, "create temporary file");
    Temporary guard(handle, temporary);

    while (!content.empty()) {
        // WriteFile takes a DWORD count, so the content goes out in chunks of at most 0x40000000
        // bytes. written can be less than the chunk, and the loop continues from there.
        const DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
        DWORD written = 0;
        if (!WriteFile(guard.handle(), content.data(), chunk, &written, nullptr)) {
            fail(GetLastError(), file, "write");
        }
        content.remove_prefix(written);
    }
    if (!FlushFileBuffers(guard.handle())) fail(GetLastError(), file, "flush");
    if (!guard.close()) fail(GetLastError(), file, "close");
    // REPLACE_EXISTING allows overwriting the file. WRITE_THROUGH makes the call return only after
    // the move has been flushed to disk.
    if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail(GetLastError(), file, "rename");
    }
    // The temporary has been moved away, so the guard must not delete its name.
    guard.release();
}

}  // namespace nodeward
