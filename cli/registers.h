// The instrument's registers as `kq6082 reg` knows them: which may be read or
// written and how wide their operands are, so that a value that does not fit
// is refused before anything is sent (the library would silently drop the
// excess bits), and so that --help can list them.
#pragma once

#include <cstdint>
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

const WriteRegister *FindWriteRegister(std::uint64_t number);
const ReadRegister *FindReadRegister(std::uint64_t number);

// The largest value an operand of `bytes` bytes holds.
std::uint64_t MaxOperand(int bytes);

// Both tables as text for --help.
std::string RegisterTableText();

}  // namespace kq6082::cli
