// main() of every test binary. libusb only finds the emulated bus when the
// umockdev preload is in the process from the start, so a binary started
// without it (e.g. ./build/tests/sim_test) starts itself again with
// LD_PRELOAD set: any sanitizer runtime first (ASan and TSan insist on being
// the first library), then the preload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kq6082/sim.h"

int main(int argc, char **argv) {
    constexpr const char *kMarker = "KQ6082_TEST_PRELOADED";
    if (!kq6082::sim::under_preload()) {
        if (std::getenv(kMarker)) {
            std::fprintf(stderr,
                         "%s: libumockdev-preload.so.0 did not load although LD_PRELOAD names "
                         "it (LD_PRELOAD=%s); is umockdev installed?\n",
                         argv[0], std::getenv("LD_PRELOAD"));
            return 1;
        }
        const std::string preload = kq6082::sim::preload_value();
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kMarker, "1", 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "%s: cannot restart under the umockdev preload: %s\n", argv[0],
                     std::strerror(errno));
        return 1;
    }
    unsetenv(kMarker);
    // The preload sleeps briefly after every emulated ioctl; a 1 ns timer
    // slack (inherited by every thread started later) keeps that short.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
