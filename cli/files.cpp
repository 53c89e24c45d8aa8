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
    std::vector<std::uint8_t> bytes(limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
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

OutputFile::OutputFile(int fd, std::string path, bool created)
    : fd_(fd), path_(std::move(path)), created_(created) {}

std::optional<OutputFile> OutputFile::Open(const std::string &path, std::string &error) {
    if (IsStandardStream(path)) return OutputFile(STDOUT_FILENO, path, false);
    // O_EXCL first, to know whether a failed run should remove the file again.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC;
    bool created = true;
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return OutputFile(fd, path, created);
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      created_(other.created_),
      committed_(other.committed_) {}

OutputFile &OutputFile::operator=(OutputFile &&other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        created_ = other.created_;
        committed_ = other.committed_;
    }
    return *this;
}

OutputFile::~OutputFile() {
    Release();
}

void OutputFile::Release() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || fd == STDOUT_FILENO) return;
    close(fd);
    if (created_ && !committed_) unlink(path_.c_str());
}

bool OutputFile::Commit(const std::vector<std::uint8_t> &bytes, std::string &error) {
    committed_ = true;
    // Standard output is the shell's to truncate (or to append to).
    const bool standard = fd_ == STDOUT_FILENO;
    const bool truncate = !standard && IsRegularFile(fd_);
    if ((truncate && ftruncate(fd_, 0) != 0) || !WriteAll(fd_, bytes.data(), bytes.size())) {
        error = (standard ? std::string("standard output") : path_) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kq6082::cli
