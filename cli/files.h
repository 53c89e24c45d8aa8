// The files of `eeprom write -i` and `eeprom read -o`; "-" stands for
// standard input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq6082::cli {

// Reads the whole file, but at most `limit` + 1 bytes (so that a caller can
// tell a file that is too long). Nothing, with `error` set, when it cannot be
// read.
std::optional<std::vector<std::uint8_t>> ReadInputFile(const std::string &path, std::size_t limit,
                                                       std::string &error);

// An output file opened before the instrument is touched (a path that
// cannot be written is a usage error, found before a long read). Its
// content is replaced only by Commit: a read that fails leaves an existing
// file as it was and removes a file this run created. A new file is written
// under a temporary name beside it and renamed when complete, so that not
// even a killed run leaves a half-made file under the name asked for.
class OutputFile {
  public:
    static std::optional<OutputFile> Open(const std::string &path, std::string &error);
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&other) noexcept;
    OutputFile(const OutputFile &) = delete;
    ~OutputFile();

    const std::string &path() const { return path_; }
    // True when this run made the file (it is removed again unless committed).
    bool created() const { return created_; }
    // Where the bytes go until Commit: the temporary file of a new one, else path().
    const std::string &unfinished_path() const { return created_ ? temporary_ : path_; }

    // Writes `bytes` as the whole content. False, with `error` set, on failure.
    bool Commit(const std::vector<std::uint8_t> &bytes, std::string &error);

  private:
    OutputFile(int fd, std::string path, std::string temporary);
    void Release();

    int fd_ = -1;  // 1 for standard output (not closed)
    std::string path_;
    std::string temporary_;  // a new file's name until Commit renames it
    bool created_ = false;
    bool committed_ = false;
};

}  // namespace kq6082::cli
