// kq6082 reg read and reg write: one register directly, by its number (engineers).
#include <iostream>

#include "exit_status.h"
#include "output.h"
#include "registers.h"
#include "subcommand.h"

namespace kq6082::cli {
namespace {

// "reg", whose help lists the registers.
CLI::App &RegisterGroup(CLI::App &app) {
    // CommandGroup returns the group if it exists already, so "read" and "write" end up under the
    // same "reg" whichever is added first. The second call merely sets the same footer again.
    CLI::App &reg = CommandGroup(app, "reg", "read or write a register directly (engineers)");
    reg.footer(RegisterTableText());
    return reg;
}

// REG and ARGUMENT are taken as text without a check here, because the limit for ARGUMENT depends
// on which register REG names. CompleteRegRead checks both.
void AddRegReadOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &read =
        *RegisterGroup(app).add_subcommand("read", "read register REG with ARGUMENT (default 0)");
    AddSerialOption(read, raw);
    read.add_option("REG", raw.reg, "register number")->required();
    read.add_option("ARGUMENT", raw.value, "query argument (e.g. an EEPROM address)");
    read.footer(RegisterTableText());
}

void AddRegWriteOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &write = *RegisterGroup(app).add_subcommand("write", "write VALUE to register REG");
    AddSerialOption(write, raw);
    write.add_option("REG", raw.reg, "register number")->required();
    write.add_option("VALUE", raw.value, "the operand")->required();
    write.footer(RegisterTableText());
}

void CompleteRegRead(const RawArguments &raw, Request &request) {
    // A number above 0xFF is refused here, before the lookup decides whether the register can be
    // read.
    const std::uint64_t number = Number(raw.reg, 0xFF, "REG");
    const std::optional<ReadRegister> reg = FindReadRegister(number);
    if (!reg) {
        throw Invalid("REG", raw.reg + " is not a read register (see 'kq6082 reg read --help')");
    }
    request.reg = reg->number;
    // The limit follows the argument width of this very register, so the same ARGUMENT can be
    // accepted for one register and refused for another.
    const std::uint64_t max = tools::MaxOperand(reg->argument_bytes);
    // An ARGUMENT left out arrives as empty text and becomes 0, without going through Number,
    // which throws on text it cannot parse.
    request.value = raw.value.empty() ? 0 : Number(raw.value, max, "ARGUMENT");
}

// Looks only among the write registers: a number that can only be read is refused here. VALUE is a
// required option, so unlike ARGUMENT it has no default.
void CompleteRegWrite(const RawArguments &raw, Request &request) {
    const std::uint64_t number = Number(raw.reg, 0xFF, "REG");
    const std::optional<WriteRegister> reg = FindWriteRegister(number);
    if (!reg) {
        throw Invalid("REG", raw.reg + " is not a write register (see 'kq6082 reg write --help')");
    }
    request.reg = reg->number;
    request.value = Number(raw.value, tools::MaxOperand(reg->operand_bytes), "VALUE");
}

int RunRegRead(const CommandInput &in) {
    const Request &r = in.request;
    std::uint64_t value = 0;
    if (const int32_t status = kq6082_RegRead(in.session.handle(), r.reg, r.value, &value);
        status != KQ6082_OK) {
        Error(DescribeFailure("read register " + RegisterName(r.reg), status));
        return kExitInstrumentError;
    }
    // The lookup is used unchecked because CompleteRegRead let only known read registers through.
    // The reply width sets the number of digits: 0xC80 from a two-byte register prints as 0x0c80.
    std::cout << RegisterValueText(value, FindReadRegister(r.reg)->reply_bytes) << "\n";
    return kExitSuccess;
}

// Success prints nothing; the exit status alone reports it.
int RunRegWrite(const CommandInput &in) {
    const Request &r = in.request;
    if (const int32_t status = kq6082_RegWrite(in.session.handle(), r.reg, r.value);
        status != KQ6082_OK) {
        Error(DescribeFailure("write register " + RegisterName(r.reg), status));
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

}  // namespace

const Subcommand kRegReadCommand{"reg read",      Command::kRegRead, AddRegReadOptions,
                                 CompleteRegRead, nullptr,           RunRegRead};
const Subcommand kRegWriteCommand{
    "reg write", Command::kRegWrite, AddRegWriteOptions, CompleteRegWrite, nullptr, RunRegWrite};

}  // namespace kq6082::cli
