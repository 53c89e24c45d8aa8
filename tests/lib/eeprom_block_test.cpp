// EEPROM block transfers at the wire: the same transactions as the byte
// functions, ranges refused before any traffic, progress, cancellation and
// the bytes done after a failure.
#include <numeric>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// Runs block reads and writes of the user and calibration EEPROMs against the simulated instrument
// and judges them by the commands it recorded. Two tests first do the job with the single-byte
// functions, keep that command list, then clear the trace and demand the same list from the block
// call. The others cover argument checks, cancelling from the progress callback and a fault
// injected partway through. Pattern data counts up from a seed so a swapped or shifted byte shows,
// while a 0xEE fill marks bytes that must stay untouched.
std::vector<std::uint8_t> Pattern(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Stops the transfer once `stop_at` bytes are done, and counts its calls.
struct StopAt {
    // With 0 the transfer is never stopped, because progress is first reported once a byte is
    // done.
    std::uint32_t stop_at;
    std::uint32_t calls = 0;
    std::uint32_t last_total = 0;
    // Static, so it can be passed as a plain function pointer with the StopAt object travelling in
    // `context`. The test is for equality, so it relies on being called after each byte: a
    // callback that went from 3 straight to 5 would miss a stop at 4.
    static int32_t Progress(void *context, std::uint32_t done, std::uint32_t total) {
        auto *self = static_cast<StopAt *>(context);
        ++self->calls;
        self->last_total = total;
        return done == self->stop_at ? 1 : 0;
    }
};

TEST_F(OpenInstrumentTest, BlockReadsSendTheByteFunctionsTransactions) {
    for (const int32_t eeprom : {KQ6082_EEPROM_USER, KQ6082_EEPROM_CAL}) {
        SCOPED_TRACE(eeprom == KQ6082_EEPROM_USER ? "user EEPROM" : "calibration EEPROM");
        const std::uint32_t size =
            eeprom == KQ6082_EEPROM_USER ? KQ6082_USER_EEPROM_SIZE : KQ6082_CAL_EEPROM_SIZE;
        // With i running to 19, the last access is size - 20 + 19 = size - 1, the highest valid
        // address.
        const std::uint32_t address = size - 20;  // up to the last byte
        const auto expected = Pattern(20, 0x30);
        for (std::uint32_t i = 0; i < 20; ++i) {
            if (eeprom == KQ6082_EEPROM_USER) {
                instrument->set_user_eeprom(static_cast<std::uint16_t>(address + i), expected[i]);
            } else {
                instrument->set_cal_eeprom(static_cast<std::uint16_t>(address + i), {expected[i]});
            }
        }

        // In the second round the trace still holds the first round's block read, which would
        // otherwise be counted among the byte reads.
        instrument->clear_trace();
        std::vector<std::uint8_t> by_byte(20);
        for (std::uint32_t i = 0; i < 20; ++i) {
            const auto a = static_cast<std::uint16_t>(address + i);
            ASSERT_EQ(eeprom == KQ6082_EEPROM_USER ? kq6082_ReadUserEeprom(handle, a, &by_byte[i])
                                                   : kq6082_ReadCalEeprom(handle, a, &by_byte[i]),
                      KQ6082_OK);
        }
        // Kept as a copy, since the next clear_trace empties the instrument's own record.
        const std::vector<Bytes> byte_commands = instrument->commands();

        instrument->clear_trace();
        std::vector<std::uint8_t> block(20);
        StopAt never{0};
        // Starts at a count the transfer cannot produce, so the check for 20 proves that the call
        // wrote it.
        std::uint32_t done = 99;
        ASSERT_EQ(kq6082_ReadEepromBlock(handle, eeprom, address, 20, block.data(), &done,
                                         StopAt::Progress, &never),
                  KQ6082_OK);
        EXPECT_EQ(done, 20u);
        EXPECT_EQ(block, expected);
        EXPECT_EQ(by_byte, expected);
        EXPECT_EQ(instrument->commands(), byte_commands);
        // One call per byte, the last byte included, each with the full count as total.
        EXPECT_EQ(never.calls, 20u);
        EXPECT_EQ(never.last_total, 20u);
    }
}

TEST_F(OpenInstrumentTest, BlockWriteSendsTheByteFunctionsTransactions) {
    const auto data = Pattern(16, 0xA0);
    const std::uint32_t address = KQ6082_USER_EEPROM_SIZE - 16;
    for (std::uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(kq6082_WriteUserEeprom(handle, address + i, data[i]), KQ6082_OK);
    // Copied before the refused write below, so the list holds the 16 accepted writes and nothing
    // else.
    const std::vector<Bytes> byte_commands = instrument->commands();
    // The byte function refuses the first address past the end, the same limit the block form is
    // held to in the range test.
    EXPECT_EQ(kq6082_WriteUserEeprom(handle, KQ6082_USER_EEPROM_SIZE, 0),
              KQ6082_ERR_EEPROM_ADDRESS);

    instrument->clear_trace();
    // Wipes what the byte writes stored. The data runs from 0xA0 to 0xAF with no zero in it, so
    // the read-back at the end can only match if the block call wrote each byte.
    for (std::uint32_t i = 0; i < 16; ++i)
        instrument->set_user_eeprom(static_cast<std::uint16_t>(address + i), 0);
    std::uint32_t done = 0;
    ASSERT_EQ(
        kq6082_WriteUserEepromBlock(handle, address, 16, data.data(), &done, nullptr, nullptr),
        KQ6082_OK);
    EXPECT_EQ(done, 16u);
    EXPECT_EQ(instrument->commands(), byte_commands);
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(instrument->user_eeprom(static_cast<std::uint16_t>(address + i)), data[i]);
}

// Every refusal comes before any traffic and reports 0 bytes done.
TEST_F(OpenInstrumentTest, BlockRangesAndArgumentsAreCheckedFirst) {
    // Four bytes are enough: the accepted cases move at most one byte, and the larger counts are
    // refused before the buffer is used.
    std::vector<std::uint8_t> buffer(4);
    const struct {
        const char *name;
        int32_t eeprom;  // -1: the write
        // Two rows overflow a 32-bit sum: 0xFFFFFFFF + 2 gives 1 and 1 + 0xFFFFFFFF gives 0. Both
        // look in range, so a check on address + count alone would let them through. An address
        // equal to the size is accepted with count 0, but one beyond it is refused even then.
        std::uint32_t address, count;
        // A null buffer is an error only when there are bytes to move; with count 0 the call
        // succeeds.
        bool null_buffer;
        int32_t status;
    } cases[] = {
        {"user, last byte", KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE - 1, 1, false, KQ6082_OK},
        {"user, past the end", KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE - 1, 2, false,
         KQ6082_ERR_EEPROM_ADDRESS},
        {"user, empty at the end", KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE, 0, false,
         KQ6082_OK},
        {"user, start past the end", KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE + 1, 0, false,
         KQ6082_ERR_EEPROM_ADDRESS},
        {"cal, last byte", KQ6082_EEPROM_CAL, KQ6082_CAL_EEPROM_SIZE - 1, 1, false, KQ6082_OK},
        {"cal, past the end", KQ6082_EEPROM_CAL, KQ6082_CAL_EEPROM_SIZE - 1, 2, false,
         KQ6082_ERR_EEPROM_ADDRESS},
        {"cal, address + count wraps", KQ6082_EEPROM_CAL, 0xFFFFFFFFu, 2, false,
         KQ6082_ERR_EEPROM_ADDRESS},
        {"unknown EEPROM", 2, 0, 1, false, KQ6082_ERR_ARGUMENT},
        {"null buffer", KQ6082_EEPROM_USER, 0, 1, true, KQ6082_ERR_POINTER},
        {"null buffer, nothing to read", KQ6082_EEPROM_USER, 0, 0, true, KQ6082_OK},
        {"write, last byte", -1, KQ6082_USER_EEPROM_SIZE - 1, 1, false, KQ6082_OK},
        {"write, past the end", -1, KQ6082_USER_EEPROM_SIZE - 2, 3, false,
         KQ6082_ERR_EEPROM_ADDRESS},
        {"write, count wraps", -1, 1, 0xFFFFFFFFu, false, KQ6082_ERR_EEPROM_ADDRESS},
        {"write, null data", -1, 0, 1, true, KQ6082_ERR_POINTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->clear_trace();
        // No case expects 77, so `done` must be written on refusal as well as on success.
        std::uint32_t done = 77;
        std::uint8_t *bytes = c.null_buffer ? nullptr : buffer.data();
        const int32_t status = c.eeprom < 0
                                   ? kq6082_WriteUserEepromBlock(handle, c.address, c.count, bytes,
                                                                 &done, nullptr, nullptr)
                                   : kq6082_ReadEepromBlock(handle, c.eeprom, c.address, c.count,
                                                            bytes, &done, nullptr, nullptr);
        EXPECT_EQ(status, c.status);
        if (status != KQ6082_OK) {
            EXPECT_EQ(done, 0u);
            EXPECT_TRUE(instrument->trace().empty());
        } else {
            // One command per byte, so an accepted count of 0 succeeds without sending any.
            EXPECT_EQ(done, c.count);
            EXPECT_EQ(instrument->commands().size(), c.count);
        }
    }
    // Arguments before the handle; `done` may be null.
    EXPECT_EQ(kq6082_ReadEepromBlock(nullptr, 5, 0, 1, buffer.data(), nullptr, nullptr, nullptr),
              KQ6082_ERR_ARGUMENT);
    // With a known EEPROM the same null handle is now what gets refused, which shows the order of
    // the two checks.
    EXPECT_EQ(kq6082_ReadEepromBlock(nullptr, KQ6082_EEPROM_USER, 0, 1, buffer.data(), nullptr,
                                     nullptr, nullptr),
              KQ6082_ERR_USB);
    // This handle is not null, so it has to be recognised by its value before anything is read
    // through it.
    EXPECT_EQ(kq6082_WriteUserEepromBlock(NoMemoryHandle(), 0, 1, buffer.data(), nullptr, nullptr,
                                          nullptr),
              KQ6082_ERR_USB);
}

// A non-zero progress return stops before the next transaction: no command
// after the chosen byte, and the rest of the buffer untouched.
TEST_F(OpenInstrumentTest, ProgressCancelsAtTheChosenByte) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        instrument->clear_trace();
        // In the read round 0xEE marks bytes not yet delivered; in the write round the same bytes
        // are the data sent.
        std::vector<std::uint8_t> buffer(10, 0xEE);
        StopAt stop{4};
        std::uint32_t done = 0;
        const int32_t status =
            write ? kq6082_WriteUserEepromBlock(handle, 100, 10, buffer.data(), &done,
                                                StopAt::Progress, &stop)
                  : kq6082_ReadEepromBlock(handle, KQ6082_EEPROM_USER, 100, 10, buffer.data(),
                                           &done, StopAt::Progress, &stop);
        EXPECT_EQ(status, KQ6082_ERR_CANCELLED);
        // The byte whose progress call asked to stop has already been transferred, so it counts as
        // done: four calls, four commands, four bytes.
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(stop.calls, 4u);
        EXPECT_EQ(instrument->commands().size(), 4u);
        for (std::size_t i = 4; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    }
}

// A failed transaction ends the block: the bytes done are reported, the
// bytes after them are untouched, and the status is the transaction's.
TEST_F(OpenInstrumentTest, AFailedTransactionEndsTheBlock) {
    const struct {
        const char *name;
        Fault fault;
        // A stall fails the transaction whatever the setting, but a short reply is an error only
        // with strict replies on.
        bool strict;
        int32_t status;
    } cases[] = {{"stall", Fault::kStallIn, false, KQ6082_ERR_TRANSFER},
                 {"short reply, strict", Fault::kShortReply, true, KQ6082_ERR_SHORT_REPLY}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The setting stays with the handle, so each round sets it explicitly instead of
        // inheriting the previous one.
        ASSERT_EQ(kq6082_SetStrictReplies(handle, c.strict ? 1 : 0), KQ6082_OK);
        instrument->clear_trace();
        // Lets three transactions pass and hits the fourth; the final 0 is the length of the short
        // reply.
        instrument->inject_once(c.fault, 3, 0);
        std::vector<std::uint8_t> buffer(8, 0xEE);
        std::uint32_t done = 0;
        EXPECT_EQ(kq6082_ReadEepromBlock(handle, KQ6082_EEPROM_CAL, 0, 8, buffer.data(), &done,
                                         nullptr, nullptr),
                  c.status);
        EXPECT_EQ(done, 3u);
        // The failing command was itself sent, hence one more than the bytes done. A fifth would
        // mean a retry or a transfer that carried on.
        EXPECT_EQ(instrument->commands().size(), 4u);
        for (std::size_t i = 3; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    }
}

}  // namespace
}  // namespace kq6082::test
