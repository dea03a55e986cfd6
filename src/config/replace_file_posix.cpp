/*
 * Replaces a file's content on POSIX systems. A fresh temporary is created exclusively beside the
 * file, given the existing file's mode bits, filled, fsynced, closed and renamed over the file,
 * and then the folder is synced. The Temporary guard closes the descriptor and unlinks the
 * temporary on every early exit. release is called only after a successful rename. Each failure
 * throws through fail carrying errno.
 */
#include "config/replace_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nodeward {

namespace {

// errno values belong to std::generic_category.
[[noreturn]] void fail(int error, const std::filesystem::path& file, const char* what) {
    throw std::system_error(error, std::generic_category(),
                            std::string("Unable to write configuration file ") + file.string() + " (" + what + ")");
}

// Closes the descriptor and removes the temporary file unless the rename has taken it over.
class Temporary {
public:
    Temporary(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~Temporary() {
        if (fd_ >= 0) ::close(fd_);
        // After release, path_ is empty and nothing is unlinked.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_; }
    // fd_ becomes -1 even when close fails, so the destructor never closes the descriptor a second
    // time.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void release() { path_.clear(); }

private:
    int fd_;
    std::filesystem::path path_;
};

void write_all(int fd, std::string_view content, const std::filesystem::path& file) {
    while (!content.empty()) {
        // write may accept fewer bytes than asked, so the loop continues from the remainder. EINTR
        // means nothing was written, so the same call is retried.
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno, file, "write");
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

void sync_folder(const std::filesystem::path& folder) {
    // Makes the rename itself durable; the file is already complete either way, so a folder
    // that cannot be synced is no failure of the write.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is simply not synced.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void replace_file_content(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::path temporary;
    int fd = -1;
    do {
        // On EEXIST, for example a name left behind by an earlier process with the same pid, the
        // loop tries the next counter value. O_EXCL means an existing file is never opened for
        // writing.
        temporary = temporary_path_for(file, static_cast<unsigned long>(::getpid()));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) fail(errno, file, "create temporary file");
    Temporary guard(fd, temporary);

    struct stat existing {};
    // When the file does not exist yet, stat fails and the temporary keeps 0666 minus the umask.
    // The mask 07777 copies the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    if (::stat(file.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
        fail(errno, file, "keep permissions");
    }
    write_all(fd, content, file);
    // The data is flushed before the rename, so the final name never points at content that has
    // not reached the disk.
    if (::fsync(fd) != 0) fail(errno, file, "flush");
    if (guard.close() != 0) fail(errno, file, "close");
    if (::rename(temporary.c_str(), file.c_str()) != 0) fail(errno, file, "rename");
    // From here on the temporary name no longer exists, so the guard must not unlink it.
    guard.release();
    // An empty parent path is synced as ".".
    sync_folder(file.parent_path());
}

}  // namespace nodeward
