// A test with simulated instruments: the fixture owns a fresh emulated bus,
// so a test adds what it needs in a line:
//
//     TEST_F(SimTest, Something) {
//         auto &instrument = bus.add("10000001");
//         ...
//     }
//
// Every test binary built with kq6082_add_test runs under the umockdev
// preload (its main re-executes itself with the preload if needed).
#ifndef KQ6082_TEST_SIM_TEST_H
#define KQ6082_TEST_SIM_TEST_H

#include <gtest/gtest.h>

#include "kq6082/sim.h"

namespace kq6082::test {

class SimTest : public ::testing::Test {
  protected:
    sim::Bus bus;
};

}  // namespace kq6082::test

#endif
