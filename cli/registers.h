// The instrument's registers as `kq6082 reg` knows them: what each is for,
// for --help, with the direction and widths the core takes from the
// library's own register table, so that a value that does not fit is
// refused before anything is sent (the library would silently drop the
// excess bits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kq6082::cli {

struct WriteRegister {
    std::uint8_t number;
    int operand_bytes;
    const char *what;
};

struct ReadRegister {
    std::uint8_t number;
    int argument_bytes;
    int reply_bytes;
    const char *what;
};

// Nothing for a number the instrument does not take in that direction.
std::optional<WriteRegister> FindWriteRegister(std::uint64_t number);
std::optional<ReadRegister> FindReadRegister(std::uint64_t number);

// Both tables as text for --help.
std::string RegisterTableText();

}  // namespace kq6082::cli
