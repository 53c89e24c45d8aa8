// kq6082 eeprom read and eeprom write: the user (32 KiB) and calibration
// (64 KiB) EEPROMs, byte by byte with progress, Ctrl-C between two bytes.
#include <cstdio>
#include <iostream>

#include "eeprom_transfer.h"
#include "exit_status.h"
#include "files.h"
#include "interrupt.h"
#include "messages.h"
#include "output.h"
#include "progress_bar.h"
#include "subcommand.h"
#include "values.h"

namespace kq6082::cli {
namespace {

// The 1 carries no information: only a filled or an empty optional matters here, and
// CompleteEepromRead works from the word itself.
const CLI::Validator kArea = Accepts(
    [](const std::string &t) {
        return t == "user" || t == "cal" ? std::optional<int>(1) : std::nullopt;
    },
    "user or cal");

CLI::App &EepromGroup(CLI::App &app) {
    return CommandGroup(
        app, "eeprom",
        "read the user (32 KiB) or calibration (64 KiB) EEPROM, write the user EEPROM");
}

// The limits here are those of the larger calibration area, because each option is checked without
// knowledge of AREA. Address 0x9000 for user passes these checks and is left to
// CompleteEepromRead, which uses the size of the chosen area.
void AddEepromReadOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &eeprom = EepromGroup(app);
    CLI::App &read = *eeprom.add_subcommand(
        "read", "read COUNT bytes from ADDRESS: a hex dump, or raw bytes with -o");
    AddSerialOption(read, raw);
    read.add_option("AREA", raw.area, "user (32 KiB) or cal (64 KiB, calibration)")
        ->required()
        ->check(kArea);
    read.add_option("ADDRESS", raw.address, "first address (decimal or 0x hex)")
        ->required()
        ->type_name("")
        ->check(NumberUpTo(0xFFFF, "an address 0-0xFFFF"));
    read.add_option("COUNT", raw.count, "number of bytes, default 1")
        ->type_name("")
        ->check(NumberUpTo(kCalEepromSize, "a byte count 1-" + std::to_string(kCalEepromSize)));
    read.add_option("-o,--output", raw.output_path,
                    "write the raw bytes to FILE instead of a hex dump ('-' for standard output)")
        ->type_name("FILE");
    read.footer(
        "A long read shows its progress on standard error when that is a terminal. Ctrl-C stops "
        "it between two bytes, closes the instrument and says how many bytes were read; the "
        "output file is then left as it was. A new output file appears only when complete.");
}

void AddEepromWriteOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &eeprom = EepromGroup(app);
    CLI::App &write = *eeprom.add_subcommand(
        "write", "write bytes to the user EEPROM from ADDRESS (the whole range is checked first)");
    AddSerialOption(write, raw);
    write.add_option("ADDRESS", raw.address, "first address, 0-0x7FFF")
        ->required()
        ->check(NumberUpTo(kUserEepromSize - 1, "a user EEPROM address 0-0x7FFF"));
    // BYTES and -i exclude each other, but leaving out both gets past the parser, so
    // CompleteEepromWrite has to refuse that case.
    CLI::Option *bytes = write
                             .add_option("BYTES", raw.hex_words,
                                         "the bytes in hex: 'de ad be ef', 'deadbeef' or "
                                         "'0xde 0xad'")
                             ->check(kHexWord);
    write
        .add_option("-i,--input", raw.input_path,
                    "write the bytes of FILE ('-' for standard input)")
        ->type_name("FILE")
        ->excludes(bytes);
    write.add_flag("--verify", raw.verify, "read the bytes back afterwards and compare");
}

// Turns the option texts into a range inside the chosen EEPROM. The area comes first because its
// size sets the limits for the address, the count and their sum.
void CompleteEepromRead(const RawArguments &raw, Request &request) {
    request.area = raw.area == "cal" ? EepromArea::kCalibration : EepromArea::kUser;
    const std::uint32_t size = request.area == EepromArea::kUser ? kUserEepromSize : kCalEepromSize;
    request.address = static_cast<std::uint32_t>(Number(raw.address, size - 1, "ADDRESS"));
    request.count =
        raw.count.empty() ? 1 : static_cast<std::uint32_t>(Number(raw.count, size, "COUNT"));
    // Zero would pass the range check below, as address + 0 never exceeds the size, and leave the
    // command nothing to read.
    if (request.count == 0) throw Invalid("COUNT", "at least one byte");
    // Address and count can each be in range while their sum is not: in the user area 32760 + 8 =
    // 32768 passes, as the range ends on the last byte, and 32760 + 9 is refused. The sum is at
    // most 65535 + 65536, so it cannot wrap in 32 bits.
    if (request.address + request.count > size) {
        throw Invalid("eeprom read", std::to_string(request.count) + " bytes from address " +
                                         std::to_string(request.address) + " run past the end (" +
                                         raw.area + " EEPROM is " + std::to_string(size) +
                                         " bytes)");
    }
    request.output_path = raw.output_path;
}

// Settles the address first, since the space left after it limits the bytes from either source.
// The refusals happen while the Request is being filled, so a range that does not fit leads to no
// partial write.
void CompleteEepromWrite(const RawArguments &raw, Request &request) {
    request.address =
        static_cast<std::uint32_t>(Number(raw.address, kUserEepromSize - 1, "ADDRESS"));
    request.verify = raw.verify;
    // Bytes from the address to the end of the EEPROM, at least 1: address 32760 leaves 8, the
    // last address 32767 leaves 1.
    const std::size_t room = kUserEepromSize - request.address;
    if (!raw.input_path.empty()) {
        std::string error;
        // ReadInputFile stops one byte beyond room, so a file that is too long comes back with
        // room + 1 bytes and is caught by the size check below.
        auto bytes = ReadInputFile(raw.input_path, room, error);
        if (!bytes) throw Invalid("--input", error);
        request.bytes = std::move(*bytes);
    } else if (!raw.hex_words.empty()) {
        request.bytes = HexBytes(raw.hex_words);
    } else {
        throw Invalid("eeprom write", "give the bytes to write, or -i FILE");
    }
    // An empty input file is read without error and ends up here.
    if (request.bytes.empty()) throw Invalid("eeprom write", "there are no bytes to write");
    if (request.bytes.size() > room) {
        throw Invalid("eeprom write",
                      "the bytes run past the end of the 32768-byte user EEPROM (at most " +
                          std::to_string(room) + " fit from address " +
                          std::to_string(request.address) + ")");
    }
}

const char *AreaName(EepromArea area) {
    return area == EepromArea::kUser ? "user EEPROM" : "calibration EEPROM";
}

int32_t EepromOf(EepromArea area) {
    return area == EepromArea::kUser ? KQ6082_EEPROM_USER : KQ6082_EEPROM_CAL;
}

// The message for a transfer that ended early; the exit status.
int ReportTransferEnd(const tools::EepromTransfer &result, const std::string &what,
                      std::uint32_t address, std::size_t total, const char *verb) {
    const std::string count =
        std::to_string(result.done) + " of " + std::to_string(total) + " bytes " + verb;
    // After a signal, a transfer that failed was most likely waiting on an
    // instrument that does not answer: the stop the user asked for.
    if (result.cancelled() || Interrupted()) return ReportInterrupted(count);
    // The finished bytes come before the one that failed, so start + done is its address: from
    // 0x100 with 5 done it is 0x105.
    Error(tools::DescribeFailure(what + " at " + HexAddress(address + result.done), result.status,
                                 result.usb_error) +
          "; " + count);
    return kExitInstrumentError;
}

// Progress on the bar, and a stop at the next byte after Ctrl-C.
tools::EepromTransfer Read(const CommandInput &in, EepromArea area, std::uint32_t address,
                           std::vector<std::uint8_t> &bytes, ProgressBar &progress) {
    // Shared by RunEepromRead and VerifyUserEeprom. The size of `bytes` is the count to read, so
    // the caller sizes it beforehand. The callback ignores its second argument because the bar was
    // given its total when it was built.
    return tools::ReadEeprom(
        in.session.handle(), EepromOf(area), address, static_cast<std::uint32_t>(bytes.size()),
        bytes.data(), [&](std::uint32_t done, std::uint32_t) { progress.Update(done); },
        [] { return Interrupted(); });
}

// Reads the whole range into memory before anything is printed or written, so a read that ends
// early leaves neither a partial dump nor a changed output file.
int RunEepromRead(const CommandInput &in) {
    const Request &r = in.request;
    std::vector<std::uint8_t> bytes(r.count);
    const std::string what = std::string("read ") + AreaName(r.area);
    tools::EepromTransfer result;
    {
        // The inner block destroys the bar before a message or the dump goes out; `result` is
        // declared outside to survive it.
        ProgressBar progress(what, bytes.size(), ProgressWanted());
        result = Read(in, r.area, r.address, bytes, progress);
    }
    if (result.done != bytes.size()) {
        const int status = ReportTransferEnd(result, what, r.address, bytes.size(), "read");
        // Commit has not run at this point, and Commit is where an output file's old content is
        // dropped or a new file gets its name.
        if (in.output)
            Error("nothing was written to " +
                  (r.output_path == "-" ? std::string("standard output") : r.output_path));
        return status;
    }
    if (!in.output) {
        // The flush makes a write error, such as a full disk behind a redirection, show in the
        // stream state tested next.
        std::cout << HexDump(r.address, bytes) << std::flush;
        return std::cout ? kExitSuccess : kExitInstrumentError;
    }
    std::string error;
    if (!in.output->Commit(bytes, error)) {
        Error(error);
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

// Reads the written range again into its own buffer and stops at the first byte that differs from
// the request. The count is checked first, because bytes not reached would still be the buffer's
// initial zeros and could look like mismatches.
int VerifyUserEeprom(const CommandInput &in) {
    const Request &r = in.request;
    std::vector<std::uint8_t> back(r.bytes.size());
    tools::EepromTransfer result;
    {
        ProgressBar progress("verify user EEPROM", back.size(), ProgressWanted());
        result = Read(in, EepromArea::kUser, r.address, back, progress);
    }
    if (result.done != back.size()) {
        return ReportTransferEnd(result, "verify user EEPROM", r.address, back.size(), "read back");
    }
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (back[i] == r.bytes[i]) continue;
        char text[96];
        std::snprintf(text, sizeof text, "verify: the byte at %s reads 0x%02x, 0x%02x was written",
                      HexAddress(r.address + static_cast<std::uint32_t>(i)).c_str(), back[i],
                      r.bytes[i]);
        Error(text);
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

int RunEepromWrite(const CommandInput &in) {
    const Request &r = in.request;
    tools::EepromTransfer result;
    {
        ProgressBar progress("write user EEPROM", r.bytes.size(), ProgressWanted());
        result = tools::WriteUserEeprom(
            in.session.handle(), r.address, static_cast<std::uint32_t>(r.bytes.size()),
            r.bytes.data(), [&](std::uint32_t done, std::uint32_t) { progress.Update(done); },
            [] { return Interrupted(); });
    }
    // Bytes written before an early end stay in the EEPROM; the message gives their number, and
    // the verify is skipped.
    if (result.done != r.bytes.size()) {
        return ReportTransferEnd(result, "write user EEPROM", r.address, r.bytes.size(), "written");
    }
    if (r.verbose) {
        std::cerr << "wrote " << r.bytes.size() << " bytes to the user EEPROM from "
                  << HexAddress(r.address) << "\n";
    }
    // The read-back decides the exit status when it is asked for, so a write that finished can
    // still end in an instrument error or an interruption.
    return r.verify ? VerifyUserEeprom(in) : kExitSuccess;
}

}  // namespace

const Subcommand kEepromReadCommand{
    "eeprom read", Command::kEepromRead, AddEepromReadOptions, CompleteEepromRead,
    nullptr,       RunEepromRead};
const Subcommand kEepromWriteCommand{
    "eeprom write", Command::kEepromWrite, AddEepromWriteOptions, CompleteEepromWrite,
    nullptr,        RunEepromWrite};

}  // namespace kq6082::cli
