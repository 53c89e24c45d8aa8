// The library's internal register exchange (usb_link/transaction.h), driven
// directly with a reply buffer of the test's own, so that what the exchange
// does to the buffer shows: the exported functions hide it behind a value.
// Linked with the library's object files rather than the shared library,
// whose internal functions are hidden.
#include <array>

#include "instrument_test.h"
#include "usb_link/packet.h"
#include "usb_link/transaction.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// The buffer is cleared before the read: bytes a short reply leaves out
// read as zero, never as what the buffer held before.
TEST_F(OpenInstrumentTest, ExchangeClearsTheCallersReplyBuffer) {
    instrument->set_temperature_raw(0xABCD);
    constexpr std::uint8_t f = sim::kFiller;
    const struct {
        const char *name;
        std::size_t reply_bytes;  // as many as the instrument sends
        Bytes reply;
    } cases[] = {
        {"whole reply", 8, Bytes{0xAB, 0xCD, f, f, f, f, f, f}},
        {"one byte", 1, Packet({0xAB})},
        {"empty reply", 0, Packet({})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply_bytes < 8) {
            instrument->inject(Fault::kShortReply, 0, c.reply_bytes);
        } else {
            instrument->clear_faults();
        }
        usb_link::Packet reply;
        reply.fill(0x77);
        ASSERT_EQ(usb_link::Transact(handle->usb_handle, REG_TEMPERATURE, 0, reply), KQ6082_OK);
        EXPECT_EQ(Bytes(reply.begin(), reply.end()), c.reply);
    }
    instrument->clear_faults();
    EXPECT_EQ(instrument->commands(), std::vector<Bytes>(3, Packet({REG_TEMPERATURE})));
}

}  // namespace
}  // namespace kq6082::test
