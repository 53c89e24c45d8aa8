// The libusb calls that only the tool's commands make (the doctor's and the
// search's), not the library: the argument fuzzer links every command with
// the parser, but the parser runs none, so a call here is a finding.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Called(const char *function) {
    std::fprintf(stderr, "\n*** kq6082 fuzz finding: the parser called %s\n", function);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" {

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) {
    Called("libusb_get_bus_number");
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *) {
    Called("libusb_get_device_address");
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device *) {
    Called("libusb_get_device_speed");
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *, uint8_t *, int) {
    Called("libusb_get_port_numbers");
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    Called("libusb_get_version");
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) {
    Called("libusb_kernel_driver_active");
}

}  // extern "C"
