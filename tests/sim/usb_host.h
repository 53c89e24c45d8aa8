// A minimal host written directly against libusb, to check the simulated
// instrument without the driver library in the way.
#ifndef KQ6082_TEST_USB_HOST_H
#define KQ6082_TEST_USB_HOST_H

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kq6082/sim.h"
#include "packets.h"
#include "sim_test.h"

namespace kq6082::test {

// One libusb context and the devices it lists.
class UsbHost {
  public:
    UsbHost() {
        EXPECT_EQ(libusb_init(&context_), 0);
        if (context_) count_ = libusb_get_device_list(context_, &list_);
    }
    ~UsbHost() {
        if (list_) libusb_free_device_list(list_, 1);
        if (context_) libusb_exit(context_);
    }
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    std::vector<libusb_device *> devices() const {
        return std::vector<libusb_device *>(list_, list_ + (count_ > 0 ? count_ : 0));
    }
    // The listed device at the instrument's bus position, or null.
    libusb_device *find(const sim::Instrument &instrument) const {
        for (libusb_device *device : devices()) {
            if (libusb_get_bus_number(device) == instrument.bus_number() &&
                libusb_get_device_address(device) == instrument.device_address()) {
                return device;
            }
        }
        return nullptr;
    }

  private:
    libusb_context *context_ = nullptr;
    libusb_device **list_ = nullptr;
    ssize_t count_ = 0;
};

// An opened instrument, set up the way the driver does it.
class Session {
  public:
    explicit Session(libusb_device *device, bool set_up = true) {
        if (!device) {
            ADD_FAILURE() << "instrument not listed";
            return;
        }
        EXPECT_EQ(libusb_open(device, &handle_), 0);
        if (handle_ && set_up) {
            EXPECT_EQ(libusb_reset_device(handle_), 0);
            EXPECT_EQ(libusb_set_configuration(handle_, 1), 0);
            EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
            EXPECT_EQ(libusb_set_interface_alt_setting(handle_, 0, 1), 0);
        }
    }
    ~Session() { close(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    libusb_device_handle *handle() const { return handle_; }

    int send(const Bytes &command, unsigned timeout_ms = 5000) {
        Bytes copy = command;
        int sent = 0;
        return libusb_bulk_transfer(handle_, 0x04, copy.data(), static_cast<int>(copy.size()),
                                    &sent, timeout_ms);
    }
    // The status of the read; `reply` gets the bytes received.
    int receive(Bytes &reply, int length = 8, unsigned timeout_ms = 5000) {
        reply.assign(static_cast<std::size_t>(length), 0);
        int received = 0;
        const int status =
            libusb_bulk_transfer(handle_, 0x83, reply.data(), length, &received, timeout_ms);
        reply.resize(static_cast<std::size_t>(received));
        return status;
    }
    // A whole transaction that must succeed.
    Bytes transact(const Bytes &command) {
        Bytes reply;
        EXPECT_EQ(send(command), 0);
        EXPECT_EQ(receive(reply), 0);
        return reply;
    }
    void close(bool release = true) {
        if (!handle_) return;
        if (release) libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }

  private:
    libusb_device_handle *handle_ = nullptr;
};

// One instrument, opened and set up through raw libusb, its trace cleared.
class SessionTest : public SimTest {
  protected:
    void SetUp() override {
        instrument = &bus.add("10000001");
        host = std::make_unique<UsbHost>();
        session = std::make_unique<Session>(host->find(*instrument));
        instrument->clear_trace();
    }
    void TearDown() override {
        session.reset();
        host.reset();
        SimTest::TearDown();  // and nothing may be left open
    }

    sim::Instrument *instrument = nullptr;
    std::unique_ptr<UsbHost> host;
    std::unique_ptr<Session> session;
};

}  // namespace kq6082::test

#endif
