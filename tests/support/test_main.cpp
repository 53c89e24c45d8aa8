// main() of every test binary. libusb only finds the emulated bus when the
// umockdev preload is in the process from the start, so a binary started
// without it (e.g. ./build/tests/sim/sim_usb_test) starts itself again with
// LD_PRELOAD set: any sanitizer runtime first (ASan and TSan insist on being
// the first library), then the preload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kq6082/sim.h"

int main(int argc, char **argv) {
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
