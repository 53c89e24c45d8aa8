/*
 * Reads input up to a size limit, and writes output so that a new file appears under its name only
 * when complete. Open either takes an existing target as it is or creates a temporary file beside
 * the missing one; Commit then writes all the bytes and renames the temporary. Release, run by the
 * destructor, closes the descriptor and removes a temporary that was not committed. A path of "-"
 * stands for standard input or output, which are not closed here.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kq6082::cli {
namespace {

bool IsStandardStream(const std::string &path) {
    return path == "-";
}

// Only a regular file has old content to drop (a pipe or /dev/null has none).
bool IsRegularFile(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// write() may take fewer bytes than asked: if 60 of 100 are taken, the next round offers the other
// 40. A result of 0 counts as failure, so the loop cannot spin without progress.
bool WriteAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadInputFile(const std::string &path, std::size_t limit,
                                                       std::string &error) {
    const bool standard = IsStandardStream(path);
    const int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The extra byte lets the caller tell a full input from one that is too long: with limit 8, a
    // 20-byte file yields 9 bytes and no error.
    std::vector<std::uint8_t> bytes(limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The text is built before close(), which may change errno.
            error = (standard ? std::string("standard input") : path) + ": " + std::strerror(errno);
            if (!standard) close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (!standard) close(fd);
    bytes.resize(filled);
    return bytes;
}

OutputFile::OutputFile(int fd, std::string path, std::string temporary)
    : fd_(fd),
      path_(std::move(path)),
      temporary_(std::move(temporary)),
      created_(!temporary_.empty()) {}

std::optional<OutputFile> OutputFile::Open(const std::string &path, std::string &error) {
    if (IsStandardStream(path)) return OutputFile(STDOUT_FILENO, path, "");
    // An existing file (or a device such as /dev/null) is written in place.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Opened without O_TRUNC, so the old content stays until Commit.
    if (fd >= 0) return OutputFile(fd, path, "");
    if (errno != ENOENT) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A new one: a temporary file beside it, with the mode a new file would get.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary sits in the target's directory so that rename() stays within one file system:
    // out/dump.bin gives out/.dump.bin.XXXXXX, and mkostemp replaces the X's in this string.
    std::string temporary = directory + "." + name + ".XXXXXX";
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The mask can only be read by setting it, so it is put back at once. mkostemp creates the
    // file with mode 0600; a mask of 022 turns that into 0644 below.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return OutputFile(fd, path, temporary);
}

// The source is left with descriptor -1, which makes its Release do nothing, so one object alone
// closes the file and removes the temporary.
OutputFile::OutputFile(OutputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      created_(other.created_),
      committed_(other.committed_) {}

OutputFile &OutputFile::operator=(OutputFile &&other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        created_ = other.created_;
        committed_ = other.committed_;
    }
    return *this;
}

OutputFile::~OutputFile() {
    Release();
}

// Taking the descriptor out first makes a second call return at once.
void OutputFile::Release() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || fd == STDOUT_FILENO) return;
    close(fd);
    if (created_ && !committed_) unlink(temporary_.c_str());
}

bool OutputFile::Commit(const std::vector<std::uint8_t> &bytes, std::string &error) {
    committed_ = true;
    // Standard output is the shell's to truncate (or to append to).
    const bool standard = fd_ == STDOUT_FILENO;
    const bool truncate = !standard && IsRegularFile(fd_);
    // The steps run in this order and stop at the first failure. fsync comes before rename so that
    // the final name is not given to data still waiting to reach the disk.
    if ((truncate && ftruncate(fd_, 0) != 0) || !WriteAll(fd_, bytes.data(), bytes.size()) ||
        (created_ && (fsync(fd_) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0))) {
        error = (standard ? std::string("standard output") : path_) + ": " + std::strerror(errno);
        committed_ = false;  // a new file is removed again
        return false;
    }
    return true;
}

}  // namespace kq6082::cli
